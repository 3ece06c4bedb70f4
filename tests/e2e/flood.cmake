# Floods beside a victim client (included from tests/e2e/CMakeLists.txt): the
# in-process hub with its file service, driven by node/flood_scenarios.mjs.
vorlane_test(flood_e2e_test
  SOURCES flood_test.cpp
  DEPS vorlane_e2e_hub_server
  LABELS e2e)
