# Runtime foundation of the web agent: allocator, ring queues, values,
# symbol tables, handle arrays, formatting, strings, error and trace, timed
# callbacks. The other web agent libraries link to it PUBLIC.
add_library(ekruntime STATIC
  ${CMAKE_CURRENT_LIST_DIR}/balloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ringq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sym.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/str.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errtrace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sched.cpp
)
target_include_directories(ekruntime PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(ekruntime PROPERTIES POSITION_INDEPENDENT_CODE ON)
