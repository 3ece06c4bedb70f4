# End-to-end tests of the whole server binary (included from tests/e2e/CMakeLists.txt).
add_library(vorlane_e2e_server STATIC server_process.cpp https_client.cpp)
target_include_directories(vorlane_e2e_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vorlane_e2e_server PUBLIC OpenSSL::SSL OpenSSL::Crypto util)

vorlane_test(app_e2e_test SOURCES app_test.cpp DEPS vorlane_e2e_server vorlane_e2e_process vorlane::store LABELS e2e)
target_compile_definitions(app_e2e_test PRIVATE
  VORLANE_SERVER_BINARY="$<TARGET_FILE:vorlane-server>"
  VORLANE_E2E_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
add_dependencies(app_e2e_test vorlane-server)
