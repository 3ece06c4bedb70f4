#include "peer_sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorlane::rtc::detail {
namespace {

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

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

TEST(PeerOffer, IsAnIceLiteBundledOfferWithEveryCandidate) {
  auto transport = MakeTransport();
  transport.fingerprint = SomeFingerprint();
  const auto init = AudioInit();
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
  EXPECT_EQ(*parsed, offer);
  EXPECT_EQ(parsed->media[0].fingerprint, SomeFingerprint());
}

TEST(PeerOffer, ReceiveOnlySectionsCarryNoSsrcAndSectionsKeepTheirOrder) {
  auto a = AudioInit("a1");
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
  auto one = CheckAnswer(offer, {&a, &b}, rejected);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(one->sections[1].rejected);
}

TEST(PeerAnswer, CodecsMatchByNameRateAndChannels) {
  const CodecSpec opus{"opus", 48000, 2, 111, "", {}};
  const CodecSpec h264{"H264", 90000, 0, 102, "", {}};
  EXPECT_TRUE(SameCodec(opus, {100, "OPUS", 48000, 2, "", {}}));
  EXPECT_FALSE(SameCodec(opus, {111, "opus", 48000, 1, "", {}}));
  EXPECT_FALSE(SameCodec(opus, {111, "opus", 16000, 2, "", {}}));
  EXPECT_TRUE(SameCodec(h264, {96, "h264", 90000, 0, "", {}}));
  EXPECT_FALSE(SameCodec(h264, {96, "VP8", 90000, 0, "", {}}));
}

}  // namespace
}  // namespace vorlane::rtc::detail
