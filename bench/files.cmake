# File API benchmarks: upload and download of a 25 MiB file over loopback HTTPS
# through the real HTTPS server and file service. Prints MiB/s and CPU per MiB.
# Run: build/<dir>/bench/files_bench
if(TARGET vorlane::files AND TARGET vorlane::httpd AND TARGET vorlane::store)
  vorlane_bench(files_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp ${PROJECT_SOURCE_DIR}/server/httpd/test_tls.cpp
    DEPS vorlane::files vorlane::store vorlane::httpd OpenSSL::SSL OpenSSL::Crypto)
endif()
