# Our SRTP against libsrtp2 (linked here only to be measured against).
if(TARGET vorlane_rtc_media AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/srtp_bench.cpp)
  vorlane_bench(srtp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/srtp_bench.cpp
    DEPS vorlane::rtc_media OpenSSL::Crypto PkgConfig::SRTP2)
  target_include_directories(srtp_bench PRIVATE ${PROJECT_SOURCE_DIR}/rtc/src)
endif()
if(TARGET vorlane_rtc_ice AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/udp_mux_bench.cpp)
  vorlane_bench(udp_mux_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/udp_mux_bench.cpp DEPS vorlane::rtc_ice)
endif()
# One video source fanned out to 1, 10 and 50 viewers with SRTP (the shared
# retransmission ring included): copies per second per core, CPU per copy.
if(TARGET vorlane_rtc_peer AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/rtc_fanout_bench.cpp)
  vorlane_bench(rtc_fanout_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtc_fanout_bench.cpp DEPS vorlane::rtc_peer)
endif()
