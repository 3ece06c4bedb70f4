/*
 * Checks both directions of the offer and answer exchange on text descriptions, with no network.
 * The helpers make one base input each: a transceiver, a transport, a browser's answer and a
 * browser's offer. Many of the tests then change a piece of that text with Replace and look at the
 * result, or at a part of the error message, so that a refusal for another reason also fails the
 * test. What we write ourselves is parsed again and compared with what was built.
 */
#include "peer_sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorlane::rtc::detail {
namespace {

// One opus section that sends. Kind and direction are left at their defaults, which the first
// offer test sees as m=audio and a=sendrecv. The payload type 111 differs from the 109 that
// BrowserAnswer maps to opus, so a test can tell whose number was taken.
TransceiverInit AudioInit(std::string mid = "a1") {
  TransceiverInit t;
  t.mid = std::move(mid);
  t.codecs = {CodecSpec{"opus", 48000, 2, 111, "minptime=10;useinbandfec=1", {}}};
  t.extensions = {{3, "urn:vorlane:audio-meta:1"}};
  t.stream_id = "vorlane-7";
  t.track_id = "audio";
  return t;
}

Fingerprint SomeFingerprint() {
  std::string hex;
  // A SHA-256 fingerprint is 32 bytes, written as hex pairs with a colon before each pair but the
  // first. Both sides of the tests use this same value.
  for (int i = 0; i < 32; ++i) hex += (i ? ":" : "") + std::string("AB");
  return Fingerprint::Parse("sha-256 " + hex).value();
}

OfferTransport MakeTransport(SdpSetup setup = SdpSetup::kActpass) {
  OfferTransport t;
  t.ice = {"serverufrag00001", "serverpassword00000000000000000x"};
  t.fingerprint = SomeFingerprint();
  t.setup = setup;
  Candidate udp;
  udp.foundation = "1";
  udp.priority = 2130706431;
  udp.address = {boost::asio::ip::make_address("127.0.0.1"), 40000};
  Candidate tcp = udp;
  tcp.foundation = "2";
  tcp.transport = Transport::kTcp;
  tcp.tcp_type = TcpType::kPassive;
  tcp.priority = 1518280447;
  tcp.address.port = 40001;
  t.candidates = {udp, tcp};
  t.cname = "cname0123456789a";
  t.session_id = 42;
  t.session_version = 1;
  return t;
}

// An answer as a browser writes it for one audio section.
std::string BrowserAnswer(const std::string& mid = "a1") {
  // Of the two candidates the second is an mDNS name, so only port 50000 can come out of
  // CheckAnswer. The tests edit this text by exact match, so a change to a line here can break the
  // Replace calls that look for it.
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE " + mid + "\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0\r\n"
         "a=candidate:2 1 udp 2122260223 7c1a2b.local 50001 typ host generation 0\r\n"
         "a=ice-ufrag:brws\r\n"
         "a=ice-pwd:browserpassword0123456789\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:" + SomeFingerprint().ToString() + "\r\n"
         "a=setup:active\r\n"
         "a=mid:" + mid + "\r\n"
         "a=extmap:3 urn:vorlane:audio-meta:1\r\n"
         "a=sendrecv\r\n"
         "a=msid:- track0\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:109 opus/48000/2\r\n"
         "a=fmtp:109 minptime=10;useinbandfec=1\r\n"
         "a=ssrc:1234 cname:x\r\n";
}

// Changes the first occurrence only, so text that appears twice, such as the ICE lines of the
// video offer, needs two nested calls. A pattern that is not there fails the test; otherwise a
// case could pass on input that was never changed.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const auto pos = s.find(from);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

TEST(PeerOffer, IsAnIceLiteBundledOfferWithEveryCandidate) {
  auto transport = MakeTransport();
  transport.fingerprint = SomeFingerprint();
  const auto init = AudioInit();
  // The SSRC 0x01020304 is 16909060 in decimal, the number the ssrc line below must show.
  const auto offer = BuildOffer(transport, {{&init, 0x01020304}});
  const std::string text = offer.ToString();

  for (const char* line : {"a=group:BUNDLE a1\r\n", "a=ice-lite\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
                           "a=ice-ufrag:serverufrag00001\r\n", "a=setup:actpass\r\n", "a=mid:a1\r\n",
                           "a=extmap:3 urn:vorlane:audio-meta:1\r\n", "a=sendrecv\r\n", "a=msid:vorlane-7 audio\r\n",
                           "a=rtcp-mux\r\n", "a=rtpmap:111 opus/48000/2\r\n",
                           "a=fmtp:111 minptime=10;useinbandfec=1\r\n", "a=ssrc:16909060 cname:cname0123456789a\r\n",
                           "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n",
                           "a=candidate:2 1 tcp 1518280447 127.0.0.1 40001 typ host tcptype passive\r\n",
                           "a=end-of-candidates\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
  // Our own parser reads it back as it was built.
  auto parsed = SessionDescription::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Equality over the whole description catches what is lost or altered on the way through text,
  // also in fields no line above looks at.
  EXPECT_EQ(*parsed, offer);
  EXPECT_EQ(parsed->media[0].fingerprint, SomeFingerprint());
}

TEST(PeerOffer, ReceiveOnlySectionsCarryNoSsrcAndSectionsKeepTheirOrder) {
  auto a = AudioInit("a1");
  // The video section starts from the audio one and so keeps a stream and track id. That its msids
  // are empty below is due to the zero SSRC alone.
  auto v = AudioInit("v1");
  v.kind = MediaKind::kVideo;
  v.direction = SdpDirection::kRecvOnly;
  v.codecs = {CodecSpec{"H264", 90000, 0, 102, "packetization-mode=1", {"nack", "nack pli"}}};
  const auto offer = BuildOffer(MakeTransport(), {{&a, 5}, {&v, 0}});
  ASSERT_EQ(offer.media.size(), 2u);
  EXPECT_EQ(offer.groups.at(0).mids, (std::vector<std::string>{"a1", "v1"}));
  EXPECT_EQ(offer.media[1].kind, "video");
  EXPECT_TRUE(offer.media[1].ssrcs.empty());
  EXPECT_TRUE(offer.media[1].msids.empty());
  EXPECT_EQ(offer.media[1].codecs.at(0).feedback, (std::vector<std::string>{"nack", "nack pli"}));
}

TEST(PeerAnswer, AcceptsABrowserAnswerAndReadsWhatItNegotiated) {
  const auto init = AudioInit();
  const auto offer = BuildOffer(MakeTransport(), {{&init, 9}});
  auto checked = CheckAnswer(offer, {&init}, BrowserAnswer());
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->ice_ufrag, "brws");
  EXPECT_EQ(checked->ice_pwd, "browserpassword0123456789");
  EXPECT_EQ(checked->fingerprint, SomeFingerprint());
  // The browser answered active, so it starts the handshake and we are the server.
  EXPECT_EQ(checked->local_role, DtlsRole::kServer);
  // The mDNS candidate cannot be checked against and is left out.
  ASSERT_EQ(checked->candidates.size(), 1u);
  EXPECT_EQ(checked->candidates[0].address.port, 50000);
  ASSERT_EQ(checked->sections.size(), 1u);
  ASSERT_TRUE(checked->sections[0].codec);
  EXPECT_EQ(checked->sections[0].codec->payload_type, 109);  // the answer's number for opus
  EXPECT_EQ(checked->sections[0].media.ExtmapId("urn:vorlane:audio-meta:1"), 3);
}

TEST(PeerAnswer, SetupDecidesOurDtlsRole) {
  const auto init = AudioInit();
  // A case without a role is an answer that must be refused: one that names no role, or one that
  // claims the role our own setup already took.
  struct Case {
    SdpSetup ours;
    std::string theirs;  // replaces "a=setup:active"
    std::optional<DtlsRole> role;
  } cases[] = {
      {SdpSetup::kActpass, "a=setup:active", DtlsRole::kServer},
      {SdpSetup::kActpass, "a=setup:passive", DtlsRole::kClient},
      {SdpSetup::kActpass, "a=setup:actpass", std::nullopt},  // an answer must choose
      {SdpSetup::kActpass, "a=setup:holdconn", std::nullopt},
      {SdpSetup::kActpass, "a=x-no-setup:1", DtlsRole::kServer},  // no attribute: active
      {SdpSetup::kActive, "a=setup:passive", DtlsRole::kClient},
      {SdpSetup::kActive, "a=setup:active", std::nullopt},
      {SdpSetup::kPassive, "a=setup:active", DtlsRole::kServer},
      {SdpSetup::kPassive, "a=setup:passive", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto offer = BuildOffer(MakeTransport(c.ours), {{&init, 9}});
    // The x-no-setup case removes the attribute by putting an unknown one in its place, and
    // expects the same role as for active.
    auto checked = CheckAnswer(offer, {&init}, Replace(BrowserAnswer(), "a=setup:active", c.theirs));
    SCOPED_TRACE(std::string(ToString(c.ours)) + " / " + c.theirs);
    ASSERT_EQ(checked.has_value(), c.role.has_value()) << (checked ? "" : checked.error().text());
    if (c.role) {
      EXPECT_EQ(checked->local_role, *c.role);
    }
  }
}

TEST(PeerAnswer, RefusesAnswersThatDoNotFitTheOffer) {
  const auto init = AudioInit();
  const auto offer = BuildOffer(MakeTransport(), {{&init, 9}});
  const std::string good = BrowserAnswer();
  // The message shows which check caught the bad answer, and this depends on the order in
  // CheckAnswer. The extra section also lacks rtcp-mux and a codec, but the section count is
  // compared first; video for audio is caught by the kind before the codecs are looked at.
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // part of the message
  } cases[] = {
      {"not sdp", "hello", "parse answer"},
      {"other mid", BrowserAnswer("a0"), "mid"},
      {"extra section", good + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a2\r\n", "2 media sections"},
      {"video for audio", Replace(good, "m=audio", "m=video"), "video"},
      {"no rtcp-mux", Replace(good, "a=rtcp-mux\r\n", ""), "RTCP"},
      {"no common codec", Replace(good, "a=rtpmap:109 opus/48000/2", "a=rtpmap:109 G722/8000"), "no codec"},
      {"no ufrag", Replace(good, "a=ice-ufrag:brws\r\n", ""), "ICE credentials"},
      {"no password", Replace(good, "a=ice-pwd:browserpassword0123456789\r\n", ""), "ICE credentials"},
      {"no fingerprint", Replace(good, "a=fingerprint:", "a=x-fingerprint:"), "fingerprint"},
      {"rejected", Replace(good, "m=audio 9", "m=audio 0"), "rejects every"},
  };
  for (const auto& c : cases) {
    auto checked = CheckAnswer(offer, {&init}, c.answer);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().text().find(c.error), std::string::npos) << c.name << ": " << checked.error().text();
  }
}

TEST(PeerAnswer, SeveralSectionsMustBeBundled) {
  const auto a = AudioInit("a1");
  const auto b = AudioInit("a2");
  const auto offer = BuildOffer(MakeTransport(), {{&a, 9}, {&b, 10}});
  // BrowserAnswer writes a whole description, so the second one is cut down to what starts at its
  // m= line before it is appended.
  std::string second = BrowserAnswer("a2");
  second = second.substr(second.find("m=audio"));
  const std::string both = Replace(BrowserAnswer("a1"), "a=group:BUNDLE a1", "a=group:BUNDLE a1 a2") + second;
  EXPECT_TRUE(CheckAnswer(offer, {&a, &b}, both));
  auto unbundled = CheckAnswer(offer, {&a, &b}, Replace(both, "a=group:BUNDLE a1 a2\r\n", ""));
  ASSERT_FALSE(unbundled);
  EXPECT_NE(unbundled.error().text().find("bundle"), std::string::npos);
  auto partial = CheckAnswer(offer, {&a, &b}, Replace(both, "a=group:BUNDLE a1 a2", "a=group:BUNDLE a1"));
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().text().find("out of the bundle"), std::string::npos);
  // A rejected second section needs no bundle.
  const std::string rejected = Replace(BrowserAnswer("a1"), "a=group:BUNDLE a1\r\n", "") +
                               "m=audio 0 UDP/TLS/RTP/SAVPF 109\r\nc=IN IP4 0.0.0.0\r\na=mid:a2\r\n"
                               "a=rtpmap:109 opus/48000/2\r\n";
  // With the second section at port 0 only one is accepted, which is why the missing group does
  // not matter. The rejected section has no ICE lines or rtcp-mux either, and still keeps its
  // entry in the result.
  auto one = CheckAnswer(offer, {&a, &b}, rejected);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(one->sections[1].rejected);
}

TEST(PeerAnswer, CodecsMatchByNameRateAndChannels) {
  const CodecSpec opus{"opus", 48000, 2, 111, "", {}};
  // The fmtp texts are empty, so for H264 both sides fall back to packetization mode 0 and
  // constrained baseline, and the match below rests on name and rate.
  const CodecSpec h264{"H264", 90000, 0, 102, "", {}};
  EXPECT_TRUE(SameCodec(opus, {100, "OPUS", 48000, 2, "", {}}));
  EXPECT_FALSE(SameCodec(opus, {111, "opus", 48000, 1, "", {}}));
  EXPECT_FALSE(SameCodec(opus, {111, "opus", 16000, 2, "", {}}));
  EXPECT_TRUE(SameCodec(h264, {96, "h264", 90000, 0, "", {}}));
  EXPECT_FALSE(SameCodec(h264, {96, "VP8", 90000, 0, "", {}}));
}


// ---------------------------------------------------------------------------
// Answering a browser's offer

// A Chromium offer for one shared screen: every video codec it has, with RTX,
// RED and ULPFEC, the header extensions it sends, and a data channel section.
std::string ChromiumVideoOffer(std::string_view setup = "actpass") {
  std::string fb;
  // The answer may keep only the last three of these; goog-remb and transport-cc have to
  // disappear.
  const auto feedback = [](int pt) {
    std::string s;
    for (const char* f : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}) {
      s += "a=rtcp-fb:" + std::to_string(pt) + " " + f + "\r\n";
    }
    return s;
  };
  // Writes a codec the way a browser lists it: rtpmap, feedback, an optional fmtp, and then its
  // retransmission format, which names the codec it repeats by apt. For 96 and 97 that gives
  // rtx/90000 under 97 with apt=96.
  const auto codec = [&](int pt, std::string_view name, std::string_view fmtp, int rtx) {
    std::string s = "a=rtpmap:" + std::to_string(pt) + " " + std::string(name) + "/90000\r\n" + feedback(pt);
    if (!fmtp.empty()) s += "a=fmtp:" + std::to_string(pt) + " " + std::string(fmtp) + "\r\n";
    s += "a=rtpmap:" + std::to_string(rtx) + " rtx/90000\r\na=fmtp:" + std::to_string(rtx) + " apt=" + std::to_string(pt) + "\r\n";
    return s;
  };
  // The order of the codec calls is part of the test, as CheckOffer takes the first one that fits.
  // ICE credentials, fingerprint and setup stand in both sections, so removing one of them takes
  // two replacements. The rtcp-mux and sendonly lines that the tests edit appear once, in the
  // video section.
  return "v=0\r\n"
         "o=- 3012459402816353551 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=msid-semantic: WMS screen-stream\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 45 46 98 99 112 113 116 117 118\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Xq7b\r\n"
         "a=ice-pwd:9f2JkLmNoPqRsTuVwXyZ0123\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:" + SomeFingerprint().ToString() + "\r\n"
         "a=setup:" + std::string(setup) + "\r\n"
         "a=mid:0\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
         "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
         "a=extmap:3 urn:3gpp:video-orientation\r\n"
         "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
         "a=sendonly\r\n"
         "a=msid:screen-stream s42\r\n"
         "a=rtcp-mux\r\n"
         "a=rtcp-rsize\r\n" +
         codec(96, "VP8", "", 97) +
         codec(102, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 103) +
         codec(104, "H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", 105) +
         codec(106, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 107) +
         codec(108, "H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", 109) +
         codec(127, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", 125) +
         codec(45, "AV1", "level-idx=5;profile=0;tier=0", 46) +
         codec(98, "VP9", "profile-id=0", 99) +
         codec(112, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", 113) +
         "a=rtpmap:116 red/90000\r\n"
         "a=rtpmap:117 rtx/90000\r\na=fmtp:117 apt=116\r\n"
         "a=rtpmap:118 ulpfec/90000\r\n"
         "a=ssrc-group:FID 1111 2222\r\n"
         "a=ssrc:1111 cname:chromecname\r\n"
         "a=ssrc:1111 msid:screen-stream s42\r\n"
         "a=ssrc:2222 cname:chromecname\r\n"
         "a=ssrc:2222 msid:screen-stream s42\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Xq7b\r\n"
         "a=ice-pwd:9f2JkLmNoPqRsTuVwXyZ0123\r\n"
         "a=fingerprint:" + SomeFingerprint().ToString() + "\r\n"
         "a=setup:" + std::string(setup) + "\r\n"
         "a=mid:1\r\n"
         "a=sctp-port:5000\r\n";
}

AnswerPolicy ScreenPolicy() {
  // Only the video codecs are set here. The header extensions stay at the policy's default, and
  // the answer test expects it to include the one for mid.
  AnswerPolicy p;
  p.video = {CodecSpec{"H264", 90000, 0, 102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                       {"nack", "nack pli", "ccm fir"}}};
  return p;
}

AnswerTransport MakeAnswerTransport() {
  const auto offer_side = MakeTransport();
  return {offer_side.ice, offer_side.fingerprint, offer_side.candidates, 42, 1};
}

TEST(H264, ProfilesAreReadFromProfileLevelId) {
  // An empty profile means the text is malformed. Two cases worked through: in 640c1f the flags
  // 0x0C hold 0x08 and 0x04, which makes high constrained; in 42e11f the flags 0xE1 have the
  // lowest bit set, which is reserved, so there is no profile at all.
  struct Case {
    std::string fmtp;
    std::optional<H264Profile> profile;
  } cases[] = {
      {"profile-level-id=42e01f", H264Profile::kConstrainedBaseline},
      {"profile-level-id=42E034;packetization-mode=1", H264Profile::kConstrainedBaseline},  // level 5.2: free
      {"profile-level-id=42c00b", H264Profile::kConstrainedBaseline},
      {"profile-level-id=4de01f", H264Profile::kConstrainedBaseline},  // main with constraint_set0 and 1
      {"profile-level-id=58c01f", H264Profile::kConstrainedBaseline},  // extended with set0 and set1
      {"profile-level-id=42001f", H264Profile::kBaseline},
      {"profile-level-id=4d001f", H264Profile::kMain},
      {"profile-level-id=64001f", H264Profile::kHigh},
      {"profile-level-id=640c1f", H264Profile::kConstrainedHigh},
      {"profile-level-id=f4001f", H264Profile::kOther},
      {"packetization-mode=1", H264Profile::kConstrainedBaseline},  // none given: what browsers assume
      {" profile-level-id = 42e01f ; packetization-mode=1", H264Profile::kConstrainedBaseline},
      {"profile-level-id=42e0", std::nullopt},
      {"profile-level-id=42e01g", std::nullopt},
      {"profile-level-id=42e11f", std::nullopt},  // reserved bits set
  };
  for (const auto& c : cases) EXPECT_EQ(H264ProfileOf(c.fmtp), c.profile) << c.fmtp;
}

TEST(H264, CodecsMatchByPacketizationModeAndProfileNotLevel) {
  const CodecSpec ours = ScreenPolicy().video.front();
  // Ours is mode 1 with constrained baseline. A text with no profile-level-id still matches, as it
  // is read as constrained baseline, but one with no packetization-mode does not, because that
  // means mode 0. The malformed zzzzzz yields no profile and so matches nothing.
  struct Case {
    std::string fmtp;
    bool match;
  } cases[] = {
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", true},
      {"packetization-mode=1;profile-level-id=42e033", true},   // another level
      {"packetization-mode=1;profile-level-id=4de01f", true},   // constrained baseline said by main
      {"packetization-mode=1", true},
      {"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", false},
      {"profile-level-id=42e01f", false},                       // mode 0 by default
      {"packetization-mode=2;profile-level-id=42e01f", false},
      {"packetization-mode=1;profile-level-id=42001f", false},  // baseline may use what constrained decoders lack
      {"packetization-mode=1;profile-level-id=64001f", false},
      {"packetization-mode=1;profile-level-id=zzzzzz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameCodec(ours, {106, "H264", 90000, 0, c.fmtp, {}}), c.match) << c.fmtp;
}

TEST(PeerOfferAnswer, AnswersChromiumsVideoOfferWithItsFirstCompatibleH264) {
  const auto policy = ScreenPolicy();
  auto checked = CheckOffer(ChromiumVideoOffer(), policy);
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->ice.ufrag, "Xq7b");
  EXPECT_EQ(checked->local_role, DtlsRole::kClient) << "actpass is answered with active";
  ASSERT_EQ(checked->sections.size(), 2u);
  EXPECT_TRUE(checked->sections[0].accepted);
  EXPECT_FALSE(checked->sections[1].accepted) << "data channels are not served";
  ASSERT_TRUE(checked->sections[0].codec);
  // 102 is plain baseline by its 42001f, 104 is that with mode 0, and VP8 at 96 is not in the
  // policy, so 106 is the first entry that fits.
  EXPECT_EQ(checked->sections[0].codec->payload_type, 106);

  // BuildAnswer reads sections that point into checked, so checked has to stay alive for the call.
  const auto answer = BuildAnswer(*checked, MakeAnswerTransport(), policy);
  const std::string text = answer.ToString();
  // The group names only section 0: the data channel section is rejected, which shows in its port
  // 0, but it still keeps its mid and its place.
  for (const char* line : {"a=group:BUNDLE 0\r\n", "a=ice-lite\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 106\r\n",
                           "a=mid:0\r\n", "a=recvonly\r\n", "a=rtcp-mux\r\n", "a=setup:active\r\n",
                           "a=ice-ufrag:serverufrag00001\r\n", "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
                           "a=rtpmap:106 H264/90000\r\n",
                           "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
                           "a=rtcp-fb:106 ccm fir\r\n", "a=rtcp-fb:106 nack\r\n", "a=rtcp-fb:106 nack pli\r\n",
                           "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n", "a=end-of-candidates\r\n",
                           "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=mid:1\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
  // These are searched for as plain substrings of the whole answer, so a short one such as rtx
  // rules out every line containing it. The colon in a=msid: keeps it from matching a
  // msid-semantic line.
  for (const char* absent : {"rtx", "red/", "ulpfec", "transport-cc", "goog-remb", "VP8", "abs-send-time",
                             "rtcp-rsize", "a=ssrc", "a=msid:", "extmap-allow-mixed"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
  }
  // Our parser reads the answer back as it was built.
  auto parsed = SessionDescription::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, answer);
}

TEST(PeerOfferAnswer, SetupAndDirectionOfTheOffer) {
  const auto policy = ScreenPolicy();
  // For actpass and passive we become the client; only an offerer that insists on active makes us
  // the server.
  for (auto [setup, role] : {std::pair{"actpass", DtlsRole::kClient}, std::pair{"active", DtlsRole::kServer},
                             std::pair{"passive", DtlsRole::kClient}}) {
    auto checked = CheckOffer(ChromiumVideoOffer(setup), policy);
    ASSERT_TRUE(checked) << setup;
    EXPECT_EQ(checked->local_role, role) << setup;
  }
  // holdconn leaves us no role, so the offer fails instead of getting an answer.
  EXPECT_FALSE(CheckOffer(ChromiumVideoOffer("holdconn"), policy));
  // A section that sends nothing is answered inactive, and gets no stream.
  for (auto [offered, answered] : {std::pair{"a=sendrecv", SdpDirection::kRecvOnly},
                                   std::pair{"a=recvonly", SdpDirection::kInactive},
                                   std::pair{"a=inactive", SdpDirection::kInactive}}) {
    // The replaced line occurs once, so the change hits the video section. We only ever answer
    // with recvonly or inactive, even to sendrecv.
    auto checked = CheckOffer(Replace(ChromiumVideoOffer(), "a=sendonly", offered), policy);
    ASSERT_TRUE(checked) << offered;
    EXPECT_EQ(checked->sections[0].answer_direction, answered) << offered;
  }
}

TEST(PeerOfferAnswer, RefusesOffersItCannotAnswer) {
  const auto policy = ScreenPolicy();
  const std::string good = ChromiumVideoOffer();
  // Has a mid, rtcp-mux and a codec we take, but no ICE credentials or fingerprint of its own:
  // those come from the section whose transport the bundle shares.
  const std::string second_video = "m=video 9 UDP/TLS/RTP/SAVPF 106\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\na=sendonly\r\n"
                                   "a=rtcp-mux\r\na=rtpmap:106 H264/90000\r\n"
                                   "a=fmtp:106 packetization-mode=1;profile-level-id=42e01f\r\n";
  // As in the answer tests, the error text tells which check refused the offer. The no usable
  // codec case replaces 42e01f twice because it appears under both 106 and 108. The mid twice case
  // gives the data channel section the mid 0; that section would only be rejected, yet a repeated
  // mid fails the whole offer.
  struct Case {
    std::string name;
    std::string offer;
    std::string error;
  } cases[] = {
      {"not sdp", "hello", "parse offer"},
      {"no section", good.substr(0, good.find("m=video")), "no media section"},
      {"no usable codec",
       Replace(Replace(Replace(good, "profile-level-id=42e01f", "profile-level-id=64001f"), "profile-level-id=42e01f",
                       "profile-level-id=64001f"),
               "profile-level-id=4d001f", "profile-level-id=64001f"),
       "no media section we can receive"},
      {"no rtcp-mux", Replace(good, "a=rtcp-mux\r\n", ""), "RTCP"},
      {"no ufrag", Replace(Replace(good, "a=ice-ufrag:Xq7b\r\n", ""), "a=ice-ufrag:Xq7b\r\n", ""), "ICE credentials"},
      {"no fingerprint", Replace(Replace(good, "a=fingerprint:", "a=x-fp:"), "a=fingerprint:", "a=x-fp:"), "fingerprint"},
      {"unbundled", Replace(good, "a=group:BUNDLE 0 1\r\n", "") + second_video, "bundle"},
      {"left out of the bundle", good + second_video, "out of the bundle"},
      {"mid twice", Replace(good, "a=mid:1", "a=mid:0"), "twice"},
  };
  for (const auto& c : cases) {
    auto checked = CheckOffer(c.offer, policy);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().text().find(c.error), std::string::npos) << c.name << ": " << checked.error().text();
  }
  // Two bundled video sections are both answered.
  auto two = CheckOffer(Replace(good, "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 2") + second_video, policy);
  // Accepted because the group now names mid 2 as well; the transport is read from section 0, the
  // first mid in the group.
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_TRUE(two->sections[2].accepted);
}

}  // namespace
}  // namespace vorlane::rtc::detail
