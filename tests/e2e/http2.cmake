# HTTP/2 on the HTTPS port of the built binary (included from tests/e2e/CMakeLists.txt):
# curl over both protocols, the Node client for a logged-in user, and the raw
# HTTP/2 frame client of the httpd tests for misbehaving peers.
vorlane_test(http2_e2e_test
  SOURCES http2_test.cpp ${PROJECT_SOURCE_DIR}/server/httpd/test_tls.cpp ${PROJECT_SOURCE_DIR}/server/httpd/test_h2.cpp
  DEPS vorlane_e2e_server vorlane_e2e_process PkgConfig::NGHTTP2 OpenSSL::SSL OpenSSL::Crypto
  LABELS e2e)
# The frame client and the exposition-format reader are test headers of httpd and metrics.
target_include_directories(http2_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/server)
target_compile_definitions(http2_e2e_test PRIVATE
  VORLANE_SERVER_BINARY="$<TARGET_FILE:vorlane-server>"
  VORLANE_E2E_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
add_dependencies(http2_e2e_test vorlane-server)
