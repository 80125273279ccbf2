# Server pages and form procedures of the web agent, and the user-management
# forms and page functions built on them.
add_library(ekpages STATIC
  ${CMAKE_CURRENT_LIST_DIR}/asp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/users/umui.cpp
)
target_include_directories(ekpages PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/users)
target_link_libraries(ekpages PUBLIC ekhttp ekscript ekdb)
