# Forwarding throughput of the media engine's audio path (no sockets).
if(TARGET vorlane_sfu AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/sfu_forward_bench.cpp)
  vorlane_bench(sfu_forward_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfu_forward_bench.cpp DEPS vorlane::sfu)
endif()
