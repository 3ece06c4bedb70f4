/*
 * Checks that the SDP code turns text into a SessionDescription and back without losing anything,
 * and that it refuses bad input with a message naming the problem. Descriptions are built as text
 * by two helpers, parsed, compared field by field, then written with ToString and parsed again;
 * the two models must be equal, while the text itself may differ. One test goes the other way and
 * starts from a model filled in by hand. The remaining tests cover the size limits, the choice of
 * DTLS role from a=setup, and single candidate lines. The tests share only constant data, so they
 * can run in any order.
 */
#include "vorlane/rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane::rtc {
namespace {

// Joins lines with CRLF, as browsers send descriptions.
std::string Sdp(std::initializer_list<std::string_view> lines, std::string_view eol = "\r\n") {
  // Each line gets its ending, the last one included, so a description built here ends with a
  // complete line.
  std::string s;
  for (auto l : lines) {
    s += l;
    s += eol;
  }
  return s;
}

// The same digest is spelled out again in all three media sections of ChromeOffer and, in lower
// case, in the Firefox-style answer. Change them together, or the FingerprintOf comparisons fail.
constexpr std::string_view kChromeFingerprint =
    "sha-256 8B:87:09:8A:5D:C2:F3:33:EF:C5:B1:F6:84:3A:3D:D6:A3:E2:9C:17:4C:E7:46:3B:1B:CE:84:98:DD:8E:AF:7B";

// What a current Chrome offers for one microphone, one camera and a data channel.
std::string ChromeOffer(std::string_view eol = "\r\n") {
  // The parsing test counts on this exact content: the number of codecs, candidates, ssrc lines
  // and leftover attributes is asserted per section. Adding even one unknown a= line to the audio
  // section raises audio.attributes from 1 to 2 and fails the test.
  return Sdp(
      {
          "v=0",
          "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
          "s=-",
          "t=0 0",
          "a=group:BUNDLE 0 1 2",
          "a=extmap-allow-mixed",
          "a=msid-semantic: WMS 3b1c2f1e",
          "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
          "c=IN IP4 0.0.0.0",
          "a=rtcp:9 IN IP4 0.0.0.0",
          "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 network-id 1 "
          "network-cost 10",
          "a=candidate:2823440125 1 tcp 1518280447 192.168.0.196 9 typ host tcptype active generation 0 "
          "network-id 1 network-cost 10",
          "a=candidate:842163049 1 udp 1686052607 203.0.113.7 46243 typ srflx raddr 192.168.0.196 rport 46243 "
          "generation 0 network-id 1 network-cost 10",
          "a=candidate:3712937261 1 udp 2113937151 1b4b5c47-2a5b-4d8e-9f5e-7c1e0f0a3b2c.local 54400 typ host "
          "generation 0 network-cost 999",
          "a=ice-ufrag:Vn2v",
          "a=ice-pwd:K2yL7Ow7Bq5m3rJ0s7t8u9v0",
          "a=ice-options:trickle",
          "a=fingerprint:sha-256 "
          "8B:87:09:8A:5D:C2:F3:33:EF:C5:B1:F6:84:3A:3D:D6:A3:E2:9C:17:4C:E7:46:3B:1B:CE:84:98:DD:8E:AF:7B",
          "a=setup:actpass",
          "a=mid:0",
          "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
          "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
          "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
          "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
          "a=sendrecv",
          "a=msid:3b1c2f1e 7c9d1e2f",
          "a=rtcp-mux",
          "a=rtcp-rsize",
          "a=rtpmap:111 opus/48000/2",
          "a=rtcp-fb:111 transport-cc",
          "a=fmtp:111 minptime=10;useinbandfec=1",
          "a=rtpmap:63 red/48000/2",
          "a=fmtp:63 111/111",
          "a=rtpmap:9 G722/8000",
          "a=rtpmap:0 PCMU/8000",
          "a=rtpmap:8 PCMA/8000",
          "a=rtpmap:13 CN/8000",
          "a=rtpmap:110 telephone-event/48000",
          "a=rtpmap:126 telephone-event/8000",
          "a=ssrc:3318036237 cname:cHGOf0ZRkQ7pq9zY",
          "a=ssrc:3318036237 msid:3b1c2f1e 7c9d1e2f",
          "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103",
          "c=IN IP4 0.0.0.0",
          "b=AS:2500",
          "a=rtcp:9 IN IP4 0.0.0.0",
          "a=ice-ufrag:Vn2v",
          "a=ice-pwd:K2yL7Ow7Bq5m3rJ0s7t8u9v0",
          "a=ice-options:trickle",
          "a=fingerprint:sha-256 "
          "8B:87:09:8A:5D:C2:F3:33:EF:C5:B1:F6:84:3A:3D:D6:A3:E2:9C:17:4C:E7:46:3B:1B:CE:84:98:DD:8E:AF:7B",
          "a=setup:actpass",
          "a=mid:1",
          "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset",
          "a=extmap:13 urn:3gpp:video-orientation",
          "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid",
          "a=sendonly",
          "a=msid:s7 s7",
          "a=rtcp-mux",
          "a=rtcp-rsize",
          "a=rtpmap:96 VP8/90000",
          "a=rtcp-fb:96 goog-remb",
          "a=rtcp-fb:96 transport-cc",
          "a=rtcp-fb:96 ccm fir",
          "a=rtcp-fb:96 nack",
          "a=rtcp-fb:96 nack pli",
          "a=rtpmap:97 rtx/90000",
          "a=fmtp:97 apt=96",
          "a=rtpmap:102 H264/90000",
          "a=rtcp-fb:102 goog-remb",
          "a=rtcp-fb:102 transport-cc",
          "a=rtcp-fb:102 ccm fir",
          "a=rtcp-fb:102 nack",
          "a=rtcp-fb:102 nack pli",
          "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          "a=rtpmap:103 rtx/90000",
          "a=fmtp:103 apt=102",
          "a=ssrc-group:FID 2231627014 632943048",
          "a=ssrc:2231627014 cname:cHGOf0ZRkQ7pq9zY",
          "a=ssrc:632943048 cname:cHGOf0ZRkQ7pq9zY",
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
          "c=IN IP4 0.0.0.0",
          "a=ice-ufrag:Vn2v",
          "a=ice-pwd:K2yL7Ow7Bq5m3rJ0s7t8u9v0",
          "a=ice-options:trickle",
          "a=fingerprint:sha-256 "
          "8B:87:09:8A:5D:C2:F3:33:EF:C5:B1:F6:84:3A:3D:D6:A3:E2:9C:17:4C:E7:46:3B:1B:CE:84:98:DD:8E:AF:7B",
          "a=setup:actpass",
          "a=mid:2",
          "a=sctp-port:5000",
          "a=max-message-size:262144",
      },
      eol);
}

// Walks through one section of each kind. Checks that guard a dereference or an index use ASSERT,
// which ends the test there; the others use EXPECT, so one run can report several wrong fields.
TEST(Sdp, ParsesAChromeOffer) {
  auto sd = SessionDescription::Parse(ChromeOffer());
  ASSERT_TRUE(sd) << sd.error().text();
  // The id needs a 64-bit field: 4611731400430051336 is far beyond what 32 bits hold.
  EXPECT_EQ(sd->session_id, 4611731400430051336u);
  EXPECT_EQ(sd->session_version, 2u);
  ASSERT_NE(sd->Bundle(), nullptr);
  EXPECT_EQ(sd->Bundle()->mids, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(sd->extmap_allow_mixed);
  EXPECT_FALSE(sd->ice_lite);
  ASSERT_EQ(sd->media.size(), 3u);

  const SdpMedia& audio = sd->media[0];
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_EQ(audio.mid, "0");
  EXPECT_EQ(audio.direction, SdpDirection::kSendRecv);
  EXPECT_TRUE(audio.rtcp_mux);
  EXPECT_TRUE(audio.rtcp_rsize);
  // Transport values are asked for through the description, with the section as argument, because
  // they may stand at either level. Here each section carries its own; the Firefox-style test
  // below covers the fingerprint given once for the whole session.
  EXPECT_EQ(sd->IceUfragOf(audio), "Vn2v");
  EXPECT_EQ(sd->IcePwdOf(audio), "K2yL7Ow7Bq5m3rJ0s7t8u9v0");
  EXPECT_EQ(audio.ice_options, (std::vector<std::string>{"trickle"}));
  ASSERT_NE(sd->FingerprintOf(audio), nullptr);
  EXPECT_EQ(sd->FingerprintOf(audio)->ToString(), kChromeFingerprint);
  EXPECT_EQ(sd->SetupOf(audio), SdpSetup::kActpass);
  // One codec for each payload type on the m= line (111 63 9 0 8 13 110 126), so index 3 is
  // payload type 0, PCMU.
  ASSERT_EQ(audio.codecs.size(), 8u);
  EXPECT_EQ(audio.codecs[0].payload_type, 111);
  EXPECT_EQ(audio.codecs[0].name, "opus");
  EXPECT_EQ(audio.codecs[0].clock_rate, 48000u);
  EXPECT_EQ(audio.codecs[0].channels, 2);
  EXPECT_EQ(audio.codecs[0].fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(audio.codecs[0].feedback, (std::vector<std::string>{"transport-cc"}));
  EXPECT_EQ(audio.codecs[3].name, "PCMU");
  // "PCMU/8000" names no channel count, and that is reported as 0 rather than as 1. Code that
  // needs a real count has to treat 0 as "not given".
  EXPECT_EQ(audio.codecs[3].channels, 0);
  EXPECT_EQ(audio.ExtmapId("urn:ietf:params:rtp-hdrext:sdes:mid"), 4);
  // An extension that was not offered gives an empty result, not an id of 0.
  EXPECT_FALSE(audio.ExtmapId("urn:vorlane:audio-meta:1"));
  ASSERT_EQ(audio.msids.size(), 1u);
  EXPECT_EQ(audio.msids[0].stream, "3b1c2f1e");
  EXPECT_EQ(audio.msids[0].track, "7c9d1e2f");
  // Entries are per a=ssrc line, not per source: the one SSRC appears twice, first with cname and
  // then with msid. The value is everything after the attribute's colon, spaces included.
  ASSERT_EQ(audio.ssrcs.size(), 2u);
  EXPECT_EQ(audio.ssrcs[1].ssrc, 3318036237u);
  EXPECT_EQ(audio.ssrcs[1].attribute, "msid");
  EXPECT_EQ(audio.ssrcs[1].value, "3b1c2f1e 7c9d1e2f");

  ASSERT_EQ(audio.candidates.size(), 4u);
  EXPECT_EQ(audio.candidates[0].address, "192.168.0.196");
  EXPECT_EQ(audio.candidates[0].port, 46243);
  EXPECT_EQ(audio.candidates[0].type, "host");
  EXPECT_EQ(audio.candidates[1].transport, "tcp");
  EXPECT_EQ(audio.candidates[1].tcp_type, "active");
  EXPECT_EQ(audio.candidates[2].type, "srflx");
  EXPECT_EQ(audio.candidates[2].related_address, "192.168.0.196");
  EXPECT_EQ(audio.candidates[2].related_port, 46243);
  // An mDNS host name stands where an IP address usually does, so the address has to stay text and
  // cannot be assumed to be numeric.
  EXPECT_EQ(audio.candidates[3].address, "1b4b5c47-2a5b-4d8e-9f5e-7c1e0f0a3b2c.local");
  EXPECT_FALSE(audio.end_of_candidates);
  // Attributes holds what found no typed field. Of all the audio lines only a=rtcp is left over,
  // which also shows that the mid, codec, candidate and other known lines are not stored a second
  // time.
  ASSERT_EQ(audio.attributes.size(), 1u);
  EXPECT_EQ(audio.attributes[0], (SdpAttribute{"rtcp", "9 IN IP4 0.0.0.0"}));

  const SdpMedia& video = sd->media[1];
  EXPECT_EQ(video.direction, SdpDirection::kSendOnly);
  // Lines of other types than a= are kept whole, with their type letter. The c= line of the
  // section is not among them.
  EXPECT_EQ(video.other_lines, (std::vector<std::string>{"b=AS:2500"}));
  const SdpCodec* h264 = video.FindCodec(102);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->name, "H264");
  EXPECT_EQ(h264->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // Feedback is the whole text after the payload type, one entry per line in the order received.
  // "nack" and "nack pli" are therefore separate entries, and a search for one must compare the
  // full string.
  EXPECT_EQ(h264->feedback,
            (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
  ASSERT_EQ(video.ssrc_groups.size(), 1u);
  EXPECT_EQ(video.ssrc_groups[0].semantics, "FID");
  EXPECT_EQ(video.ssrc_groups[0].ssrcs, (std::vector<uint32_t>{2231627014u, 632943048u}));
  EXPECT_EQ(video.ExtmapId("urn:ietf:params:rtp-hdrext:toffset"), 14);

  const SdpMedia& data = sd->media[2];
  EXPECT_EQ(data.kind, "application");
  EXPECT_EQ(data.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  // The format of a data channel section is a name rather than a payload type, so it shows up in
  // formats and makes no codec.
  EXPECT_TRUE(data.codecs.empty());
  // The two leftovers are sctp-port and max-message-size, which stay plain attributes.
  EXPECT_EQ(data.attributes.size(), 2u);

  // Line feeds alone are accepted, and what we write reads back the same.
  auto lf = SessionDescription::Parse(ChromeOffer("\n"));
  ASSERT_TRUE(lf) << lf.error().text();
  EXPECT_EQ(*lf, *sd);
  auto again = SessionDescription::Parse(sd->ToString());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *sd);
}

// Covers what differs from the Chrome text: a fingerprint and ICE options at session level,
// lower-case hex digits, an upper-case transport name, an extmap with a direction, and attributes
// in an order where fmtp comes before its rtpmap.
TEST(Sdp, ParsesAFirefoxStyleAnswerWithSessionLevelTransport) {
  const std::string answer = Sdp({
      "v=0",
      "o=mozilla...THIS_IS_SDPARTA-99.0 3284926538223435290 0 IN IP4 0.0.0.0",
      "s=-",
      "t=0 0",
      "a=fingerprint:sha-256 "
      "8b:87:09:8a:5d:c2:f3:33:ef:c5:b1:f6:84:3a:3d:d6:a3:e2:9c:17:4c:e7:46:3b:1b:ce:84:98:dd:8e:af:7b",
      "a=group:BUNDLE a1",
      "a=ice-options:trickle",
      "a=msid-semantic:WMS *",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111",
      "c=IN IP4 0.0.0.0",
      "a=sendrecv",
      "a=extmap:5/recvonly urn:vorlane:audio-meta:1",
      "a=fmtp:111 maxplaybackrate=48000;stereo=1;useinbandfec=1",
      "a=ice-pwd:2a4dd1d9a7ea2f2ab2b5b7e9f1c3d7e5",
      "a=ice-ufrag:5bd0c4a1",
      "a=mid:a1",
      "a=msid:{1f2e3d4c} {5b6a7980}",
      "a=rtcp-mux",
      "a=rtpmap:111 opus/48000/2",
      "a=setup:active",
      "a=ssrc:1234 cname:{0a1b2c3d}",
      "a=candidate:0 1 UDP 2122252543 127.0.0.1 51515 typ host",
      "a=end-of-candidates",
  });
  auto sd = SessionDescription::Parse(answer);
  ASSERT_TRUE(sd) << sd.error().text();
  ASSERT_EQ(sd->media.size(), 1u);
  const SdpMedia& m = sd->media[0];
  // The section's own field stays empty, so the session-level value is not copied down while
  // parsing; FingerprintOf finds it on lookup. Reading m.fingerprint directly would miss it.
  EXPECT_FALSE(m.fingerprint);
  ASSERT_NE(sd->FingerprintOf(m), nullptr);
  // The answer has the digest in lower case and the constant has it in upper case, so this also
  // checks that ToString writes one fixed form.
  EXPECT_EQ(sd->FingerprintOf(m)->ToString(), kChromeFingerprint);
  EXPECT_EQ(sd->SetupOf(m), SdpSetup::kActive);
  EXPECT_EQ(sd->ice_options, (std::vector<std::string>{"trickle"}));
  // The lookup goes by URI alone: the "/recvonly" after the 5 is split off into direction and does
  // not hide the id.
  EXPECT_EQ(m.ExtmapId("urn:vorlane:audio-meta:1"), 5);
  EXPECT_EQ(m.extmaps[0].direction, "recvonly");
  ASSERT_EQ(m.codecs.size(), 1u);
  EXPECT_EQ(m.codecs[0].fmtp, "maxplaybackrate=48000;stereo=1;useinbandfec=1");  // fmtp before rtpmap
  EXPECT_EQ(m.msids[0].stream, "{1f2e3d4c}");
  ASSERT_EQ(m.candidates.size(), 1u);
  // The line says "UDP"; the transport is stored in lower case, so later comparisons need only one
  // spelling.
  EXPECT_EQ(m.candidates[0].transport, "udp");
  EXPECT_TRUE(m.end_of_candidates);
  EXPECT_EQ(sd->attributes, (std::vector<SdpAttribute>{{"msid-semantic", "WMS *"}}));
  auto again = SessionDescription::Parse(sd->ToString());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *sd);
}

// Starts from a model instead of text. Fields left untouched, such as the protocol, the media port
// and the candidates' component, are written from their defaults, so changing a default changes
// the lines expected below.
TEST(Sdp, BuildsAnIceLiteOffer) {
  SessionDescription sd;
  sd.session_id = 7;
  sd.session_version = 1;
  sd.groups.push_back({"BUNDLE", {"a1"}});
  sd.ice_lite = true;
  // The leading space is deliberate: the value is whatever follows the colon, as in Chrome's
  // "a=msid-semantic: WMS". If parsing trimmed it, the comparison at the end would fail.
  sd.attributes.push_back({"msid-semantic", " WMS vorlane-7"});
  SdpMedia m;
  m.kind = "audio";
  m.formats = {"111"};
  m.mid = "a1";
  m.ice_ufrag = "abcd";
  m.ice_pwd = "0123456789abcdefghijkl";
  m.fingerprint = Fingerprint::Parse(std::string(kChromeFingerprint)).value();
  m.setup = SdpSetup::kActpass;
  m.rtcp_mux = true;
  m.msids.push_back({"vorlane-7", "audio"});
  // With both of these strings empty the line must come out as "a=extmap:1
  // urn:vorlane:audio-meta:1", with no slash after the id and nothing after the URI.
  m.extmaps.push_back({1, "", "urn:vorlane:audio-meta:1", ""});
  m.codecs.push_back({111, "opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=510000", {}});
  m.ssrcs.push_back({1111, "cname", "vorlane"});
  SdpCandidate udp;
  udp.foundation = "1";
  udp.transport = "udp";
  udp.priority = 2130706431;
  udp.address = "127.0.0.1";
  udp.port = 40000;
  udp.type = "host";
  // Copied only once udp is complete, so that the address, priority and type carry over and just
  // the differing fields are set.
  SdpCandidate tcp = udp;
  tcp.foundation = "2";
  tcp.transport = "tcp";
  tcp.port = 8443;
  tcp.tcp_type = "passive";
  m.candidates = {udp, tcp};
  m.end_of_candidates = true;
  // The section is copied into the description, so m has to be complete by now; later changes to
  // it would not reach sd.
  sd.media.push_back(m);

  const std::string text = sd.ToString();
  // The start is compared as one piece because the order matters here: v=, o=, s= and t= come
  // first, then the session attributes. The lines below are only searched for, in any position,
  // and their CRLF makes sure that nothing extra follows on the line.
  EXPECT_TRUE(text.starts_with("v=0\r\no=- 7 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE a1\r\na=ice-lite\r\n"))
      << text;
  for (std::string_view line : {
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
           "a=extmap:1 urn:vorlane:audio-meta:1\r\n",
           "a=rtpmap:111 opus/48000/2\r\n",
           "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=510000\r\n",
           "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n",
           "a=candidate:2 1 tcp 2130706431 127.0.0.1 8443 typ host tcptype passive\r\n",
           "a=end-of-candidates\r\n",
           "a=setup:actpass\r\n",
           "a=msid:vorlane-7 audio\r\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  auto parsed = SessionDescription::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, sd);
}

// Some bad or unknown lines must not cost the whole session. An unsupported fingerprint, a broken
// candidate or an odd setup value is kept as a plain attribute, whereas a malformed rtpmap, extmap
// or ssrc makes Parse fail, as the next test shows.
TEST(Sdp, KeepsWhatItDoesNotUnderstand) {
  const std::string text = Sdp({
      "v=0",
      "o=- 1 1 IN IP4 0.0.0.0",
      "s=-",
      "i=an informational line",
      "t=0 0",
      "a=x-custom:with:colons",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111",
      "a=rtpmap:111 opus/48000/2",
      "a=rtcp-fb:* nack",
      "a=fingerprint:md5 00:11",
      "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33",
      "a=candidate:broken",
      "a=setup:sideways",
      "a=x-flag",
  });
  auto sd = SessionDescription::Parse(text);
  ASSERT_TRUE(sd) << sd.error().text();
  EXPECT_EQ(sd->other_lines, (std::vector<std::string>{"i=an informational line"}));
  // Only the first colon separates name and value, so "x-custom:with:colons" gives "x-custom" and
  // "with:colons".
  EXPECT_EQ(sd->attributes, (std::vector<SdpAttribute>{{"x-custom", "with:colons"}}));
  const SdpMedia& m = sd->media[0];
  // The md5 line comes first but is not usable, and it does not stop the sha-1 line after it from
  // filling the field.
  ASSERT_TRUE(m.fingerprint);
  EXPECT_EQ(m.fingerprint->algorithm, "sha-1");
  EXPECT_EQ(m.setup, SdpSetup::kUnset);
  EXPECT_TRUE(m.candidates.empty());
  // Leftovers keep the order of the text. A flag without a colon has no value at all (nullopt),
  // which is distinct from an empty one, so it can be written back as "a=x-flag".
  EXPECT_EQ(m.attributes, (std::vector<SdpAttribute>{{"rtcp-fb", "* nack"},
                                                     {"fingerprint", "md5 00:11"},
                                                     {"candidate", "broken"},
                                                     {"setup", "sideways"},
                                                     {"x-flag", std::nullopt}}));
  auto again = SessionDescription::Parse(sd->ToString());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *sd);
}

// Each case has one defect and names a part of the message expected for it, so a text refused for
// some other reason is noticed too.
TEST(Sdp, RefusesMalformedAndOversizedDescriptions) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
    // Cases that give no limits run with the defaults of SdpLimits.
    SdpLimits limits = {};
  };
  // Each limit set changes a single field, low enough for a tiny input to exceed it. For example,
  // the long line is "a=" plus 39 characters, 41 bytes against a limit of 40, while the lines of
  // head stay well below that; head itself is 41 bytes, more than the 30 allowed by small.
  SdpLimits two_sections;
  two_sections.max_media_sections = 2;
  SdpLimits short_lines;
  short_lines.max_line_length = 40;
  SdpLimits few_lines;
  few_lines.max_lines_per_section = 3;
  SdpLimits small;
  small.max_bytes = 30;
  const std::string m = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  const std::vector<Case> cases = {
      {"empty", "", "empty description"},
      {"blank lines only", "\r\n\r\n", "empty description"},
      {"wrong version", "v=1\r\n", "starts with v=0"},
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\n", "starts with v=0"},
      {"no origin", "v=0\r\ns=-\r\n", "no o= line"},
      {"bad origin", "v=0\r\no=- x 1 IN IP4 0.0.0.0\r\n", "line 2: invalid origin"},
      {"not type=value", head + "hello\r\n", "line 5: \"hello\" is not a type=value line"},
      {"upper-case type", head + "A=b\r\n", "not a type=value line"},
      {"control character", head + "a=x\x01y\r\n", "control character"},
      {"media too short", head + "m=audio 9\r\n", "invalid media line"},
      {"media port", head + "m=audio nine UDP/TLS/RTP/SAVPF 111\r\n", "invalid media port"},
      {"payload type 128", head + m + "a=rtpmap:128 x/90000\r\n", "invalid payload type"},
      {"rtpmap without rate", head + m + "a=rtpmap:111 opus\r\n", "invalid rtpmap"},
      {"rtpmap bad channels", head + m + "a=rtpmap:111 opus/48000/x\r\n", "invalid rtpmap"},
      {"rtpmap twice", head + m + "a=rtpmap:111 opus/48000/2\r\na=rtpmap:111 opus/48000/2\r\n", "second rtpmap"},
      {"fmtp payload type", head + m + "a=fmtp:opus x=1\r\n", "invalid payload type"},
      {"extmap id 0", head + m + "a=extmap:0 urn:x\r\n", "invalid extmap"},
      {"extmap id 256", head + m + "a=extmap:256 urn:x\r\n", "invalid extmap"},
      {"extmap without uri", head + m + "a=extmap:3\r\n", "invalid extmap"},
      {"extmap direction", head + m + "a=extmap:3/upward urn:x\r\n", "invalid extmap direction"},
      {"ssrc", head + m + "a=ssrc:abc cname:x\r\n", "invalid ssrc"},
      {"ssrc-group", head + m + "a=ssrc-group:FID 1 x\r\n", "invalid ssrc"},
      {"empty group", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=group:\r\n", "empty group"},
      {"too many sections", head + m + m + m, "line 7: more than 2 media sections", two_sections},
      {"long line", head + "a=" + std::string(39, 'x') + "\r\n", "line 5: longer than 40 bytes", short_lines},
      {"too many lines in a section", head + m + "a=a\r\na=b\r\na=c\r\na=d\r\n", "more than 3 lines", few_lines},
      {"too large", head, "larger than 30 bytes", small},
  };
  for (const auto& c : cases) {
    auto r = SessionDescription::Parse(c.text, c.limits);
    // Reading the error is only valid after a failed parse, so an accepted text ends the test here
    // and the cases after it do not run.
    ASSERT_FALSE(r) << c.name;
    // A substring match leaves room for the "sdp: " prefix and, where a case does not spell it
    // out, the line number.
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("sdp: ")) << c.name;
  }
}

// LocalDtlsRole takes the peer's setup value and gives our own role, so the two are opposites: the
// active side is the DTLS client, hence a peer that says active makes us the server. SetupFor goes
// from our role to the value we announce. For an actpass offer the pair gives kClient and then
// kActive, which is a valid answer.
TEST(Sdp, SetupDecidesTheDtlsRole) {
  EXPECT_EQ(LocalDtlsRole(SdpSetup::kActive), DtlsRole::kServer);  // the usual answer to our actpass offer
  EXPECT_EQ(LocalDtlsRole(SdpSetup::kUnset), DtlsRole::kServer);
  EXPECT_EQ(LocalDtlsRole(SdpSetup::kPassive), DtlsRole::kClient);
  EXPECT_EQ(LocalDtlsRole(SdpSetup::kActpass), DtlsRole::kClient);  // we answer an offer with active
  // With holdconn no connection is to be set up, so there is no role and the result is empty;
  // callers have to check before using it.
  EXPECT_FALSE(LocalDtlsRole(SdpSetup::kHoldconn));
  EXPECT_EQ(SetupFor(DtlsRole::kClient), SdpSetup::kActive);
  EXPECT_EQ(SetupFor(DtlsRole::kServer), SdpSetup::kPassive);
}

// The same candidate may arrive as a full a= line, without the "a=", or as the bare fields, and
// all three are accepted. Written text has one form: it starts with "candidate:", the transport is
// in lower case and fields are separated by single spaces. Extension pairs such as "ufrag ab" are
// carried along.
TEST(SdpCandidate, ParsesAndWritesTheGrammar) {
  struct Good {
    std::string text;
    std::string written;
  };
  const std::vector<Good> good = {
      {"candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host", "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host"},
      {"a=candidate:1 1 UDP 1 ::1 5000 typ host", "candidate:1 1 udp 1 ::1 5000 typ host"},
      {"1 2 tcp 5 10.0.0.1 9 typ host tcptype passive", "candidate:1 2 tcp 5 10.0.0.1 9 typ host tcptype passive"},
      {"candidate:x  1  udp  7  1.2.3.4  1  typ  relay  raddr  5.6.7.8  rport  9  ufrag  ab",
       "candidate:x 1 udp 7 1.2.3.4 1 typ relay raddr 5.6.7.8 rport 9 ufrag ab"},
  };
  for (const auto& g : good) {
    auto c = SdpCandidate::Parse(g.text);
    ASSERT_TRUE(c) << g.text << ": " << c.error().text();
    EXPECT_EQ(c->ToString(), g.written) << g.text;
    // Parsing the written form must give an equal candidate, so the tidying done by ToString loses
    // no field.
    EXPECT_EQ(*SdpCandidate::Parse(c->ToString()), *c);
  }
  // Each entry breaks one rule: nothing at all, a missing type, a misspelt "typ", component 0, a
  // negative priority, a port above 65535, an extension name without its value, a related port
  // that is not a number, and a foundation of 33 characters where the grammar allows 32.
  const std::vector<std::string> bad = {
      "",
      "candidate:1 1 udp 1 10.0.0.1 5000 typ",
      "candidate:1 1 udp 1 10.0.0.1 5000 type host",
      "candidate:1 0 udp 1 10.0.0.1 5000 typ host",
      "candidate:1 1 udp -1 10.0.0.1 5000 typ host",
      "candidate:1 1 udp 1 10.0.0.1 65536 typ host",
      "candidate:1 1 udp 1 10.0.0.1 5000 typ host generation",
      "candidate:1 1 udp 1 10.0.0.1 5000 typ host rport x",
      "candidate:" + std::string(33, 'f') + " 1 udp 1 10.0.0.1 5000 typ host",
  };
  for (const auto& b : bad) EXPECT_FALSE(SdpCandidate::Parse(b)) << b;
}

}  // namespace
}  // namespace vorlane::rtc
