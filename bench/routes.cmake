# Voice routing in the hub (routes_bench): one recomputation of every session's
# routes after a join, a leave and a mute with many sessions in one channel, with
# an engine double that cleans and publishes routes as the engine does.
# Run: build/<dir>/bench/routes_bench [--sessions 1000] [--rounds 200]
if(TARGET vorlane_hub AND TARGET vorlane_sfu)
  vorlane_bench(routes_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/routes_bench.cpp
    DEPS vorlane::hub vorlane::sfu vorlane::store OpenSSL::Crypto)
endif()
