# End-to-end tests of the session hub (included from tests/e2e/CMakeLists.txt).
# The Node clients live in node/; install them with `npm ci` there (the tests
# skip when they are missing).
vorlane_test(hub_e2e_test
  SOURCES hub_test.cpp
  DEPS vorlane_e2e_process vorlane::hub vorlane::httpd vorlane::tlsutil vorlane::store
       vorlane::sfu_api
  LABELS e2e)
target_compile_definitions(hub_e2e_test PRIVATE
  VORLANE_NODE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/node")
