# The HTTP server of the web agent, its socket layer and access security.
# The server-page, form and CGI families are called through weak
# references, so the server links and runs without them; a family that is
# linked into the program takes part (see webs.h).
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
  ${CMAKE_CURRENT_LIST_DIR}/http/security.cpp
)
target_include_directories(ekhttp PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The security handler asks the user model; MD5 and the keyed hash of the
# nonces come from OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(ekhttp PUBLIC ekdb ekruntime OpenSSL::Crypto)
