# The HTTP server of the web agent and its socket layer. The security,
# server-page, form and CGI families are called through weak references, so
# the server links and runs without them; a family that is linked into the
# program takes part (see webs.h).
add_library(ekhttp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sockGen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/default.cpp
)
target_include_directories(ekhttp PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ekhttp PUBLIC ekruntime)
