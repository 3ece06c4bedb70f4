# rtc_peer: the peer connection built on the ICE and media units (ICE-lite,
# bundled DTLS-SRTP transport, transceivers, tracks, reports and statistics).
vorlane_component(rtc_peer
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nack.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/peer_connection.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/peer_sdp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/tick_group.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/track.cpp
  PUBLIC_DEPS vorlane::rtc_ice vorlane::rtc_media vorlane::asio)

vorlane_test(rtc_peer_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/nack_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/peer_sdp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/peer_connection_test.cpp
  DEPS vorlane::rtc_peer)
