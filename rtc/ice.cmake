# rtc_ice: STUN, the ICE-lite agent, and the UDP and ICE-TCP muxes that carry
# every peer connection's packets.
vorlane_component(rtc_ice
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/candidate.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/endpoint.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ice.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/link.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/stun.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tcp_mux.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/udp_mux.cpp
  PUBLIC_DEPS vorlane::core vorlane::asio OpenSSL::Crypto)

vorlane_test(rtc_ice_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/candidate_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ice_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/stun_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tcp_mux_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/udp_mux_test.cpp
  DEPS vorlane::rtc_ice)
