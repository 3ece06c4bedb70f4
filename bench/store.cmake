# Store benchmarks: message insert rate (one writer and several concurrent writers)
# and history page latency over a million messages. Include from bench/CMakeLists.txt:
#   include(${CMAKE_CURRENT_LIST_DIR}/store.cmake)
# Run: build/<dir>/bench/store_bench  (prints items/s and p50/p99 latencies)
if(TARGET vorlane::store AND TARGET benchmark::benchmark)
  add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
  target_link_libraries(store_bench PRIVATE vorlane::store SQLite::SQLite3 benchmark::benchmark)
endif()
