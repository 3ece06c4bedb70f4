# The shipped systemd unit (included from tests/e2e/CMakeLists.txt).
add_test(NAME service_unit
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/service_unit_test.sh
          ${CMAKE_SOURCE_DIR}/packaging/vorlane-server.service $<TARGET_FILE:vorlane-server>)
set_tests_properties(service_unit PROPERTIES LABELS e2e)
