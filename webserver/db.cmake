# Table database and user model of the web agent, and umadmin, the tool that
# provisions users, groups and access limits in the agent's data file.
add_library(ekdb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/db.cpp
  ${CMAKE_CURRENT_LIST_DIR}/um.cpp
  ${CMAKE_CURRENT_LIST_DIR}/umkey.cpp
)
target_include_directories(ekdb PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ekdb PUBLIC ekruntime)

add_executable(umadmin ${CMAKE_CURRENT_LIST_DIR}/tools/umadmin.cpp)
target_link_libraries(umadmin PRIVATE ekdb)
install(TARGETS umadmin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
