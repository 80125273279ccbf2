# Server pages and form procedures of the web agent.
add_library(ekpages STATIC
  ${CMAKE_CURRENT_LIST_DIR}/asp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/form.cpp
)
target_include_directories(ekpages PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ekpages PUBLIC ekhttp ekscript)
