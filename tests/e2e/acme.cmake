# End-to-end tests of the ACME certificate mode against a private ACME CA (pebble).
vorlane_test(acme_e2e_test SOURCES acme_test.cpp DEPS vorlane_e2e_server vorlane_e2e_process LABELS e2e)
target_compile_definitions(acme_e2e_test PRIVATE
  VORLANE_SERVER_BINARY="$<TARGET_FILE:vorlane-server>"
  VORLANE_E2E_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
add_dependencies(acme_e2e_test vorlane-server)
