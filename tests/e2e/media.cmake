# End-to-end voice tests (included from tests/e2e/CMakeLists.txt): the real
# server binary with werift, libwebrtc (@roamhq/wrtc) and headless Chromium
# clients, all on loopback. The Node scripts are in media/; they use the
# packages of tests/interop and tests/e2e/node, installed by
# scripts/install-node-deps (the tests skip when they are missing).
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  message(WARNING "media e2e tests: node not found, not built")
  return()
endif()

add_executable(media_e2e_test ${CMAKE_CURRENT_LIST_DIR}/media_test.cpp)
target_link_libraries(media_e2e_test PRIVATE vorlane_e2e_process Boost::json GTest::gtest GTest::gtest_main)
target_compile_options(media_e2e_test PRIVATE ${VORLANE_TEST_CODE_OPTIONS})
# The exposition-format reader is a test header of the metrics component.
target_include_directories(media_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/server)
target_compile_definitions(media_e2e_test PRIVATE
  VORLANE_SERVER_BINARY="$<TARGET_FILE:vorlane-server>"
  VORLANE_MEDIA_SCRIPTS="${CMAKE_CURRENT_LIST_DIR}/media"
  VORLANE_INTEROP_MODULES="${PROJECT_SOURCE_DIR}/tests/interop/node_modules"
  VORLANE_CLIENT_MODULES="${CMAKE_CURRENT_LIST_DIR}/node/node_modules")
add_dependencies(media_e2e_test vorlane-server)
# One set of Node peers at a time (shared with the interop tests): they are
# CPU-hungry, and audio timing suffers on a machine busy with several. The
# restart case runs for a little over a minute.
gtest_discover_tests(media_e2e_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS e2e FIXTURES_REQUIRED interop_node RESOURCE_LOCK node_peers TIMEOUT 240)
