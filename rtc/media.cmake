# rtc_media: DTLS, SRTP, RTP/RTCP and SDP for our WebRTC transport.
vorlane_component(rtc_media
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rtp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rtcp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/srtp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dtls.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/sdp.cpp
  PUBLIC_DEPS vorlane::core OpenSSL::SSL OpenSSL::Crypto)

vorlane_test(rtc_media_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rtp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/rtcp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/srtp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/dtls_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/sdp_test.cpp
  DEPS vorlane::rtc_media PkgConfig::SRTP2)
