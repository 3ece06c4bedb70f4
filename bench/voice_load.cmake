# Voice load generator: bench/voice_load.mjs starts the server binary, logs
# voice clients in over wss (Node, signalling only) and relays their offers to
# voice_load_media, which runs every client's ICE, DTLS and SRTP in one C++
# process. Prints forwarded packets/s, loss, latency and the server's CPU per
# forwarded packet, memory, threads and descriptors. Loopback only.
# Run: node bench/voice_load.mjs --server build/release/vorlane-server \
#        --media build/release/bench/voice_load_media [--shape 1x1x50]
if(TARGET vorlane_rtc_media AND TARGET vorlane_rtc_ice AND TARGET vorlane_proto)
  add_executable(voice_load_media ${CMAKE_CURRENT_LIST_DIR}/voice_load_media.cpp)
  target_link_libraries(voice_load_media PRIVATE vorlane::rtc_ice vorlane::rtc_media vorlane::proto OpenSSL::Crypto)
endif()
