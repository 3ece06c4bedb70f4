# The media forwarding loop over loopback UDP: receive (UdpMux), unprotect,
# renumber, protect, send; packets per second per core of the receive thread,
# beside SRTP alone and OpenSSL's raw AES-128-GCM in the same run.
# Run: build/<dir>/bench/rtc_loop_bench [--seconds 3] [--tuples 16] [--profile gcm|cm]
if(TARGET vorlane_rtc_media AND TARGET vorlane_rtc_ice)
  vorlane_bench(rtc_loop_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_loop_bench.cpp
    DEPS vorlane::rtc_ice vorlane::rtc_media OpenSSL::Crypto)
endif()
