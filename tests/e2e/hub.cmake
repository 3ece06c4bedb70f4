# End-to-end tests of the session hub and the file service (included from
# tests/e2e/CMakeLists.txt): a server wired in-process on a loopback port, driven
# by the Node clients in node/ (installed by scripts/install-node-deps) and curl.
add_library(vorlane_e2e_hub_server STATIC hub_server.cpp)
target_include_directories(vorlane_e2e_hub_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vorlane_e2e_hub_server
  PUBLIC vorlane_e2e_process vorlane::sfu_api
  PRIVATE vorlane::hub vorlane::files vorlane::httpd vorlane::tlsutil vorlane::store)
target_compile_definitions(vorlane_e2e_hub_server PRIVATE
  VORLANE_NODE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/node")

vorlane_test(hub_e2e_test
  SOURCES hub_test.cpp
  DEPS vorlane_e2e_hub_server
  LABELS e2e)

# File transfer: tokens from the hub, uploads and downloads with curl.
vorlane_test(files_e2e_test
  SOURCES files_test.cpp ${PROJECT_SOURCE_DIR}/server/files/testimages.cpp
  DEPS vorlane_e2e_hub_server vorlane::files Boost::json
  LABELS e2e)
