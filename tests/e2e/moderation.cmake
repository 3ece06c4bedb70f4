# End-to-end moderation tests (included from tests/e2e/CMakeLists.txt): the
# server binary driven by Node signalling clients (tests/e2e/node), loopback only.
vorlane_test(moderation_e2e_test SOURCES moderation_test.cpp
  DEPS vorlane_e2e_server vorlane_e2e_process LABELS e2e)
target_compile_definitions(moderation_e2e_test PRIVATE
  VORLANE_SERVER_BINARY="$<TARGET_FILE:vorlane-server>"
  VORLANE_E2E_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
add_dependencies(moderation_e2e_test vorlane-server)
