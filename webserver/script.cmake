# Script engine of the server pages (lexer, instances, parser and evaluator,
# and the script dispatcher), and ejeval, the command-line evaluator for page
# authors and tests.
add_library(ekscript STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ejlex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ej.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ejparse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripteval.cpp
)
target_include_directories(ekscript PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ekscript PUBLIC ekruntime)
set_target_properties(ekscript PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_executable(ejeval ${CMAKE_CURRENT_LIST_DIR}/tools/ejeval.cpp)
target_link_libraries(ejeval PRIVATE ekscript)
install(TARGETS ejeval RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
