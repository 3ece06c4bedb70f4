// Our peer connection against independent WebRTC implementations, on
// loopback: a small server-side peer offers one Opus sendrecv section
// (ICE-lite, complete offer, no trickle), a Node peer answers it, and the
// audio it sends is echoed back with our header extension, renumbered as a
// forwarding server does. Each case runs over UDP or over ICE-TCP (an offer
// whose only candidate is the passive TCP one), and with either DTLS role.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "child.hpp"
#include "vorlane/rtc/nack.hpp"
#include "vorlane/rtc/peer_connection.hpp"

namespace vorlane::interop {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using rtc::PeerConnection;
using rtc::PeerConnectionState;
using rtc::SdpSetup;
using rtc::Transport;

constexpr std::string_view kAudioMeta = "urn:vorlane:audio-meta:1";
constexpr uint32_t kSpeaker = 7;  // the session id our extension names

struct Case {
  std::string name;
  Transport transport = Transport::kUdp;
  // "passive" makes the Node peer answer setup:passive, so that we are the
  // DTLS client; empty leaves its usual active.
  std::string answer_setup;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// What came up from the Node peer.
struct Upstream {
  std::mutex mu;
  uint64_t packets = 0;
  uint64_t with_extension = 0;  // carrying exactly the bytes the peer was told to send
  std::shared_ptr<rtc::RemoteTrack> track;
};

class Interop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    certificate_ = rtc::DtlsCertificate::Generate().value();
    std::vector<rtc::UdpSocket> sockets;
    sockets.push_back(rtc::UdpSocket::Bind({boost::asio::ip::make_address("127.0.0.1"), 0}).value());
    udp_ = std::make_shared<rtc::UdpMux>(std::move(sockets));
    tcp_ = std::make_shared<rtc::TcpMux>(io_.get_executor());
    tcp_addr_ = tcp_->Listen({boost::asio::ip::make_address("127.0.0.1"), 0}).value();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (pc_) pc_->Close();
    tcp_->Close();
    udp_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Our transport, offering only the candidates of one transport.
  rtc::PeerConnectionConfig BaseConfig(Transport transport) {
    rtc::PeerConnectionConfig config;
    config.executor = io_.get_executor();
    config.transport.certificate = certificate_;
    config.transport.udp_mux = udp_;
    config.transport.tcp_mux = tcp_;
    rtc::HostCandidateConfig candidates;
    if (transport == Transport::kUdp) {
      candidates.udp = udp_->LocalAddresses();
    } else {
      candidates.tcp = {tcp_addr_};
    }
    config.transport.candidates = rtc::HostCandidates(candidates);
    return config;
  }

  // Our side: one Opus sendrecv section that echoes what it receives.
  void StartPeer(Transport transport) {
    auto config = BaseConfig(transport);
    config.on_track = [this](const std::shared_ptr<rtc::RemoteTrack>& track) { OnTrack(track); };
    pc_ = PeerConnection::Create(config).value();
    rtc::TransceiverInit audio;
    audio.mid = "a1";
    audio.codecs = {rtc::CodecSpec{"opus", 48000, 2, 111, "minptime=10;useinbandfec=1", {}}};
    audio.extensions = {{1, std::string(kAudioMeta)}};
    audio.stream_id = "vorlane-7";
    audio.track_id = "audio";
    transceiver_ = pc_->AddTransceiver(audio).value();
  }

  void OnTrack(const std::shared_ptr<rtc::RemoteTrack>& track) {
    {
      std::lock_guard lock(up_.mu);
      up_.track = track;
    }
    const auto up_id = transceiver_->NegotiatedExtensionId(kAudioMeta);
    track->SetHandler([this, up_id](const rtc::RtpView& packet, auto) {
      {
        std::lock_guard lock(up_.mu);
        ++up_.packets;
        if (up_id) {
          const auto ext = packet.Extension(static_cast<uint8_t>(*up_id));
          if (ext && ext->size() == 2 && (*ext)[0] == 0x02 && (*ext)[1] == 0x05) ++up_.with_extension;
        }
      }
      Echo(packet, up_id);
    });
  }

  // Sends the packet back as a forwarding server would: our own sequence
  // numbers, and the speaker, original sequence number and timestamp in the
  // header extension when the peer negotiated it.
  void Echo(const rtc::RtpView& in, std::optional<uint16_t> ext_id) {
    rtc::RtpPacket out;
    out.marker = in.marker();
    out.payload_type = 111;
    out.sequence = echo_sequence_++;
    out.timestamp = in.timestamp();
    out.payload = in.payload();
    if (ext_id) {
      const uint16_t seq = in.sequence();
      const uint32_t ts = in.timestamp();
      const uint8_t meta[11] = {0x02, 0, 0, 0, kSpeaker, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
                                uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts)};
      if (!out.SetExtension(static_cast<uint8_t>(*ext_id), meta)) return;
    }
    transceiver_->local_track()->Write(out);
  }

  // Runs script with our offer and applies its answer; returns its result.
  json::object Run(const std::string& script, const Case& c, json::object extra = {}) {
    StartPeer(c.transport);
    auto offer = pc_->CreateOffer();
    EXPECT_TRUE(offer);
    auto child = Child::Start(VORLANE_NODE, {script}, VORLANE_INTEROP_DIR);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (!child) return {};
    json::object request = std::move(extra);
    request["offer"] = *offer;
    request["setup"] = c.answer_setup;
    EXPECT_TRUE(child->WriteLine(json::serialize(request)));

    auto line = child->ReadLine(30s);
    EXPECT_TRUE(line) << "no answer from " << script;
    if (!line) return {};
    auto reply = json::parse(*line).as_object();
    if (auto* err = reply.if_contains("error")) {
      ADD_FAILURE() << script << ": " << err->as_string();
      return {};
    }
    const std::string answer(reply.at("answer").as_string());
    auto applied = pc_->SetRemoteAnswer(answer);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().text()) << "\n" << answer;

    line = child->ReadLine(60s);
    child->Wait(5s);
    EXPECT_TRUE(line) << "no result from " << script;
    if (!line) return {};
    reply = json::parse(*line).as_object();
    if (auto* err = reply.if_contains("error")) {
      ADD_FAILURE() << script << ": " << err->as_string();
      return {};
    }
    return reply.at("result").as_object();
  }

  // Our side of every case: connected on the right transport, the peer's
  // stream seen and reported on, and its reports on ours giving a round trip.
  void CheckOurSide(const Case& c, uint64_t min_packets, bool peer_reports = true) {
    const auto stats = pc_->GetStats();
    EXPECT_EQ(stats.state, PeerConnectionState::kConnected);
    ASSERT_TRUE(stats.selected_pair);
    EXPECT_EQ(stats.selected_pair->transport, c.transport);
    EXPECT_EQ(stats.dtls_role, c.answer_setup == "passive" ? rtc::DtlsRole::kClient : rtc::DtlsRole::kServer);
    // The peer may send from any of the machine's own addresses (libwebrtc
    // binds every interface); what it sends to is our loopback candidate.
    EXPECT_TRUE(stats.selected_pair->local.address.is_loopback());
    ASSERT_EQ(stats.remote.size(), 1u);
    EXPECT_GE(stats.remote[0].packets_received, min_packets);
    ASSERT_EQ(stats.local.size(), 1u);
    EXPECT_GE(stats.local[0].packets_sent, min_packets / 2);
    if (peer_reports) {
      EXPECT_GT(stats.rtcp_received, 0u);
    }
    EXPECT_GT(stats.rtcp_sent, 0u);
    EXPECT_EQ(stats.srtp.unprotect_failures, 0u);
  }

  static double Number(const json::value& v) { return v.is_double() ? v.as_double() : static_cast<double>(v.to_number<int64_t>()); }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<const rtc::DtlsCertificate> certificate_;
  std::shared_ptr<rtc::UdpMux> udp_;
  std::shared_ptr<rtc::TcpMux> tcp_;
  rtc::Endpoint tcp_addr_;
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<rtc::Transceiver> transceiver_;
  std::atomic<uint16_t> echo_sequence_{1000};
  Upstream up_;
};

const Case kCases[] = {
    {"Udp", Transport::kUdp, ""},
    {"IceTcp", Transport::kTcp, ""},
    {"UdpWeAreDtlsClient", Transport::kUdp, "passive"},
    {"IceTcpWeAreDtlsClient", Transport::kTcp, "passive"},
};

// libwebrtc: real Opus both ways; its getStats shows our echo decoded as
// audio, and its remote-inbound statistics come from our receiver reports.
using Libwebrtc = Interop;
TEST_P(Libwebrtc, HearsItsOwnToneThroughUs) {
  const Case& c = GetParam();
  const auto result = Run("wrtc_peer.mjs", c, {{"seconds", 5}});  // several report intervals
  ASSERT_FALSE(result.empty());
  RecordProperty("result", json::serialize(result));
  EXPECT_EQ(result.at("connectionState").as_string(), "connected");
  const auto& inbound = result.at("inbound").as_object();
  EXPECT_GT(Number(inbound.at("packetsReceived")), 100);
  EXPECT_GT(Number(inbound.at("totalAudioEnergy")), 0);
  EXPECT_GT(Number(result.at("loudFrames")), 0) << json::serialize(result);
  EXPECT_GT(Number(result.at("outbound").at("packetsSent")), 100);
  // Our receiver reports reached it: it knows the loss and round trip of its stream.
  ASSERT_TRUE(result.contains("remoteInbound")) << json::serialize(result);
  EXPECT_EQ(Number(result.at("remoteInbound").at("packetsLost")), 0);
  EXPECT_TRUE(result.at("remoteInbound").as_object().contains("roundTripTime")) << json::serialize(result);
  CheckOurSide(c, 100);
  // Its receiver reports on our sender reports give us the round trip.
  EXPECT_TRUE(pc_->GetStats().round_trip_time);
  EXPECT_FALSE(transceiver_->NegotiatedExtensionId(kAudioMeta));  // libwebrtc does not know it
}
INSTANTIATE_TEST_SUITE_P(Interop, Libwebrtc, ::testing::ValuesIn(kCases), CaseName);

// werift: raw RTP both ways; the upstream extension reaches us and our
// downstream extension reaches it byte for byte.
using Werift = Interop;
TEST_P(Werift, SeesOurHeaderExtensionBytesIntact) {
  const Case& c = GetParam();
  const auto result = Run("werift_peer.mjs", c, {{"packets", 100}});
  ASSERT_FALSE(result.empty());
  RecordProperty("result", json::serialize(result));
  EXPECT_EQ(result.at("connectionState").as_string(), "connected");
  EXPECT_EQ(Number(result.at("received")), 100) << json::serialize(result);
  EXPECT_EQ(Number(result.at("extensionOk")), 100) << json::serialize(result);
  EXPECT_EQ(Number(result.at("payloadOk")), 100) << json::serialize(result);
  EXPECT_EQ(Number(result.at("gaps")), 0);
  ASSERT_EQ(result.at("ssrcs").as_array().size(), 1u);
  EXPECT_EQ(Number(result.at("ssrcs").as_array()[0]), transceiver_->local_track()->ssrc());
  EXPECT_EQ(transceiver_->NegotiatedExtensionId(kAudioMeta), 1);
  {
    std::lock_guard lock(up_.mu);
    EXPECT_EQ(up_.packets, 100u);
    EXPECT_EQ(up_.with_extension, 100u);
  }
  CheckOurSide(c, 100, /*peer_reports=*/false);  // werift reports every few seconds; the run is shorter
}
INSTANTIATE_TEST_SUITE_P(Interop, Werift, ::testing::ValuesIn(kCases), CaseName);

// Chromium: the browser's own WebRTC stack hears its fake microphone through us.
using Chromium = Interop;
TEST_P(Chromium, HearsItsMicrophoneThroughUs) {
  ASSERT_EQ(::access(VORLANE_CHROMIUM, X_OK), 0) << VORLANE_CHROMIUM << " is missing: scripts/install-deps installs it";
  const Case& c = GetParam();
  // Long enough for a sender report of its own (libwebrtc sends audio reports
  // every few seconds) and our report on it, which gives it the round trip.
  const auto result = Run("chromium_peer.mjs", c, {{"seconds", 6}});
  ASSERT_FALSE(result.empty());
  RecordProperty("result", json::serialize(result));
  EXPECT_EQ(result.at("connectionState").as_string(), "connected");
  const auto& inbound = result.at("inbound").as_object();
  EXPECT_GT(Number(inbound.at("packetsReceived")), 100) << json::serialize(result);
  EXPECT_GT(Number(inbound.at("totalAudioEnergy")), 0) << json::serialize(result);
  EXPECT_GT(Number(result.at("outbound").at("packetsSent")), 100);
  ASSERT_TRUE(result.contains("remoteInbound")) << json::serialize(result);
  EXPECT_TRUE(result.at("remoteInbound").as_object().contains("roundTripTime")) << json::serialize(result);
  CheckOurSide(c, 100);
}
INSTANTIATE_TEST_SUITE_P(Interop, Chromium, ::testing::ValuesIn(kCases), CaseName);

// Chromium offering: its fake camera's video, H.264 first, to our answering
// connection, as a browser publishing a screen share does. We receive its
// frames under the stream and track ids of its offer, and a PLI from us makes
// its encoder produce a keyframe.
class ChromiumOffer : public Interop {
 protected:
  struct Video {
    std::mutex mu;
    std::shared_ptr<rtc::RemoteTrack> track;
    uint64_t packets = 0;
    uint64_t idr_packets = 0;  // packets carrying (the start of) an IDR slice
  };

  // An IDR slice alone, in a STAP-A, or as the first fragment of an FU-A.
  static bool StartsIdr(std::span<const uint8_t> p) {
    if (p.empty()) return false;
    const uint8_t type = p[0] & 0x1F;
    if (type == 5) return true;
    if (type == 28) return p.size() > 1 && (p[1] & 0x80) && (p[1] & 0x1F) == 5;
    for (size_t i = 1; type == 24 && i + 2 < p.size();) {  // STAP-A: 16-bit sizes before each unit
      const size_t n = (size_t{p[i]} << 8) | p[i + 1];
      if (i + 2 + n > p.size()) break;
      if ((p[i + 2] & 0x1F) == 5) return true;
      i += 2 + n;
    }
    return false;
  }

  void StartAnswerer(Transport transport) {
    auto config = BaseConfig(transport);
    config.answer.video = {rtc::CodecSpec{"H264", 90000, 0, 102,
                                          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                          {"nack", "nack pli", "ccm fir"}}};
    config.on_track = [this](const std::shared_ptr<rtc::RemoteTrack>& track) {
      std::lock_guard lock(video_.mu);
      video_.track = track;
      track->SetHandler([this](const rtc::RtpView& packet, auto) {
        std::lock_guard lock(video_.mu);
        ++video_.packets;
        if (StartsIdr(packet.payload())) ++video_.idr_packets;
      });
    };
    pc_ = PeerConnection::Create(config).value();
  }

  uint64_t Packets() {
    std::lock_guard lock(video_.mu);
    return video_.packets;
  }

  Video video_;
};

TEST_P(ChromiumOffer, SendsH264ThatWeReceiveAndMakesAKeyframeOnPli) {
  ASSERT_EQ(::access(VORLANE_CHROMIUM, X_OK), 0) << VORLANE_CHROMIUM << " is missing: scripts/install-deps installs it";
  const Case& c = GetParam();
  StartAnswerer(c.transport);
  auto child = Child::Start(VORLANE_NODE, {"chromium_video_peer.mjs"}, VORLANE_INTEROP_DIR);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(child->WriteLine(json::serialize(json::object{{"seconds", 5}})));
  auto line = child->ReadLine(30s);
  ASSERT_TRUE(line) << "no offer from Chromium";
  auto offered = json::parse(*line).as_object();
  ASSERT_FALSE(offered.contains("error")) << json::serialize(offered);
  RecordProperty("h264", json::serialize(offered.at("h264")));
  auto answer = pc_->SetRemoteOffer(std::string(offered.at("offer").as_string()));
  ASSERT_TRUE(answer) << answer.error().text() << "\n" << offered.at("offer").as_string();
  ASSERT_TRUE(child->WriteLine(json::serialize(json::object{{"answer", *answer}})));

  // Once frames flow, ask for a keyframe beyond the first one.
  for (int i = 0; i < 200 && Packets() < 50; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(Packets(), 50u) << "no video from Chromium";
  uint32_t ssrc = 0;
  uint64_t idr_before = 0;
  {
    std::lock_guard lock(video_.mu);
    ssrc = video_.track->ssrc();
    idr_before = video_.idr_packets;
  }
  EXPECT_TRUE(pc_->SendKeyframeRequest(ssrc));

  line = child->ReadLine(60s);
  child->Wait(5s);
  ASSERT_TRUE(line) << "no result from Chromium";
  auto reply = json::parse(*line).as_object();
  ASSERT_FALSE(reply.contains("error")) << json::serialize(reply);
  const auto& result = reply.at("result").as_object();
  RecordProperty("result", json::serialize(result));
  EXPECT_EQ(result.at("connectionState").as_string(), "connected");
  EXPECT_EQ(result.at("codec").at("mimeType").as_string(), "video/H264") << json::serialize(result);
  EXPECT_GE(Number(result.at("outbound").at("pliCount")), 1) << json::serialize(result);
  EXPECT_GE(Number(result.at("outbound").at("keyFramesEncoded")), 2) << json::serialize(result);

  std::lock_guard lock(video_.mu);
  ASSERT_TRUE(video_.track);
  EXPECT_EQ(video_.track->kind(), rtc::MediaKind::kVideo);
  EXPECT_EQ(video_.track->stream_id(), offered.at("streamId").as_string());
  EXPECT_EQ(video_.track->track_id(), offered.at("trackId").as_string());
  EXPECT_EQ(video_.track->payload_type(), Number(result.at("codec").at("payloadType")));
  EXPECT_GT(video_.idr_packets, idr_before) << "no keyframe after our PLI";
  const auto stats = pc_->GetStats();
  ASSERT_TRUE(stats.selected_pair);
  EXPECT_EQ(stats.selected_pair->transport, c.transport);
  EXPECT_EQ(stats.srtp.unprotect_failures, 0u);
}
const Case kOfferCases[] = {{"Udp", Transport::kUdp, ""}, {"IceTcp", Transport::kTcp, ""}};
INSTANTIATE_TEST_SUITE_P(Interop, ChromiumOffer, ::testing::ValuesIn(kOfferCases), CaseName);

// werift viewing one H.264 stream of ours: the packets we hold back reach it
// only as retransmissions, which its NACKs get from the shared ring.
using WeriftViewer = Interop;
TEST_P(WeriftViewer, GetsLostPacketsResentOnItsNacks) {
  const Case& c = GetParam();
  auto config = BaseConfig(c.transport);
  auto ring = std::make_shared<rtc::RetransmissionRing>();
  std::mutex mu;
  std::shared_ptr<rtc::NackResponder> responder;
  std::atomic<size_t> resent{0};
  config.on_rtcp = [&](std::span<const uint8_t> compound) {
    std::lock_guard lock(mu);
    if (responder) resent += responder->HandleRtcp(compound);
  };
  pc_ = PeerConnection::Create(config).value();
  rtc::TransceiverInit video;
  video.mid = "v1";
  video.kind = rtc::MediaKind::kVideo;
  video.direction = rtc::SdpDirection::kSendOnly;
  video.codecs = {rtc::CodecSpec{"H264", 90000, 0, 102,
                                 "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                 {"nack", "nack pli"}}};
  video.stream_id = "vorlane-screen-7";
  video.track_id = "s1";
  transceiver_ = pc_->AddTransceiver(video).value();
  {
    std::lock_guard lock(mu);
    responder = std::make_shared<rtc::NackResponder>(ring, transceiver_->local_track());
  }
  constexpr uint16_t kPackets = 60;
  json::array sequences;
  for (uint16_t s = 0; s < kPackets; ++s) sequences.push_back(s);
  auto child = Child::Start(VORLANE_NODE, {"werift_viewer_peer.mjs"}, VORLANE_INTEROP_DIR);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(child->WriteLine(json::serialize(json::object{{"offer", pc_->CreateOffer().value()}, {"sequences", sequences}})));
  auto line = child->ReadLine(30s);
  ASSERT_TRUE(line);
  auto reply = json::parse(*line).as_object();
  ASSERT_FALSE(reply.contains("error")) << json::serialize(reply);
  ASSERT_TRUE(pc_->SetRemoteAnswer(std::string(reply.at("answer").as_string())));
  for (int i = 0; i < 200 && pc_->state() != PeerConnectionState::kConnected; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(pc_->state(), PeerConnectionState::kConnected);

  // Single-NAL frames; 20 and 40 are kept but not sent.
  for (uint16_t s = 0; s < kPackets; ++s) {
    const uint8_t payload[] = {0x41, static_cast<uint8_t>(s), 2, 3};
    rtc::RtpPacket p;
    p.payload_type = 102;
    p.sequence = s;
    p.timestamp = 3000u * s;
    p.marker = true;
    p.payload = payload;
    std::array<uint8_t, 1500> wire{};
    const size_t n = p.WriteTo(wire).value();
    ring->Store(std::span(wire).first(n));
    if (s != 20 && s != 40) transceiver_->local_track()->WriteRaw(std::span(wire).first(n));
    std::this_thread::sleep_for(10ms);
  }
  line = child->ReadLine(30s);
  child->Wait(5s);
  ASSERT_TRUE(line) << "no result from werift";
  reply = json::parse(*line).as_object();
  ASSERT_FALSE(reply.contains("error")) << json::serialize(reply);
  const auto& result = reply.at("result").as_object();
  RecordProperty("result", json::serialize(result));
  EXPECT_EQ(result.at("received").as_array().size(), kPackets) << json::serialize(result);
  EXPECT_GE(resent.load(), 2u);
}
INSTANTIATE_TEST_SUITE_P(Interop, WeriftViewer, ::testing::ValuesIn(kOfferCases), CaseName);

// A forwarding server that leaves a sequence number out now and then (a
// packet it does not forward: rate-limited, padding only, from a replaced
// source) against one that numbers what it forwards continuously, with
// Chromium sending its camera's H.264 and a second Chromium connection
// decoding it, and one that sends a packet of padding only in place of each
// packet it does not forward. The figures show that libwebrtc holds every
// frame after a gap until the next keyframe (about 3 s: its NACKs go
// unanswered, then it sends a PLI), and that a filler avoids the freeze.
class ChromiumRelay : public Interop {
 protected:
  // gapEvery: forwarded packets between two left-out numbers; 0 = none.
  // fill: the left-out number goes out as a packet of padding only.
  void RunRelay(const std::string& name, int gapEvery, bool fill = false);
};

void ChromiumRelay::RunRelay(const std::string& name, int gapEvery, bool fill) {
  ASSERT_EQ(::access(VORLANE_CHROMIUM, X_OK), 0) << VORLANE_CHROMIUM << " is missing: scripts/install-deps installs it";
  const rtc::CodecSpec h264{"H264", 90000, 0, 102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                            {"nack", "nack pli", "ccm fir"}};
  struct Relay {
    std::mutex mu;
    std::shared_ptr<rtc::LocalTrack> out;
    std::shared_ptr<PeerConnection> up;
    uint32_t upSSRC = 0;
    uint16_t next = 1000;
    uint64_t forwarded = 0;
    uint64_t skipped = 0;
    std::array<uint8_t, 1500> wire{};
  } relay;
  auto ring = std::make_shared<rtc::RetransmissionRing>();
  std::shared_ptr<rtc::NackResponder> responder;
  std::atomic<uint64_t> keyRequests{0};

  auto upConfig = BaseConfig(Transport::kUdp);
  upConfig.answer.video = {h264};
  upConfig.on_track = [&](const std::shared_ptr<rtc::RemoteTrack>& track) {
    std::lock_guard lock(relay.mu);
    relay.upSSRC = track->ssrc();
    track->SetHandler([&](const rtc::RtpView& p, auto) {
      if (p.payload().empty()) return;  // padding only: never forwarded
      std::lock_guard lock(relay.mu);
      if (!relay.out) return;
      if (gapEvery > 0 && relay.forwarded > 0 && relay.forwarded % gapEvery == 0) {
        ++relay.skipped;
        if (fill) {
          rtc::RtpPacket filler;
          filler.payload_type = 102;
          filler.sequence = relay.next++;
          filler.timestamp = p.timestamp();
          filler.padding = 4;
          if (const auto n = filler.WriteTo(relay.wire)) {
            ring->Store(std::span(relay.wire).first(*n));
            relay.out->WriteRaw(std::span(relay.wire).first(*n));
          }
        } else {
          ++relay.next;  // a number left out
        }
      }
      rtc::RtpPacket out;
      out.marker = p.marker();
      out.payload_type = 102;
      out.sequence = relay.next++;
      out.timestamp = p.timestamp();
      out.payload = p.payload();
      const auto n = out.WriteTo(relay.wire);
      if (!n) return;
      ring->Store(std::span(relay.wire).first(*n));
      relay.out->WriteRaw(std::span(relay.wire).first(*n));
      ++relay.forwarded;
    });
  };
  auto up = PeerConnection::Create(upConfig).value();
  relay.up = up;

  auto downConfig = BaseConfig(Transport::kUdp);
  downConfig.on_rtcp = [&](std::span<const uint8_t> compound) {
    if (responder) responder->HandleRtcp(compound);
    std::shared_ptr<rtc::LocalTrack> out;
    uint32_t upSSRC = 0;
    {
      std::lock_guard lock(relay.mu);
      out = relay.out;
      upSSRC = relay.upSSRC;
    }
    if (out && rtc::AsksForKeyframe(compound, out->ssrc())) {
      ++keyRequests;
      relay.up->SendKeyframeRequest(upSSRC);
    }
  };
  pc_ = PeerConnection::Create(downConfig).value();
  rtc::TransceiverInit video;
  video.mid = "v1";
  video.kind = rtc::MediaKind::kVideo;
  video.direction = rtc::SdpDirection::kSendOnly;
  video.codecs = {h264};
  video.stream_id = "vorlane-screen-1";
  video.track_id = "s1";
  transceiver_ = pc_->AddTransceiver(video).value();
  responder = std::make_shared<rtc::NackResponder>(ring, transceiver_->local_track());

  auto child = Child::Start(VORLANE_NODE, {"chromium_relay_peer.mjs"}, VORLANE_INTEROP_DIR);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(child->WriteLine(json::serialize(json::object{{"seconds", 8}})));
  auto line = child->ReadLine(30s);
  ASSERT_TRUE(line) << "no offer from Chromium";
  auto msg = json::parse(*line).as_object();
  ASSERT_FALSE(msg.contains("error")) << json::serialize(msg);
  auto answer = up->SetRemoteOffer(std::string(msg.at("offer").as_string()));
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(child->WriteLine(json::serialize(json::object{{"answer", *answer}})));
  ASSERT_TRUE(child->WriteLine(json::serialize(json::object{{"viewOffer", pc_->CreateOffer().value()}})));
  line = child->ReadLine(30s);
  ASSERT_TRUE(line) << "no view answer from Chromium";
  msg = json::parse(*line).as_object();
  ASSERT_FALSE(msg.contains("error")) << json::serialize(msg);
  ASSERT_TRUE(pc_->SetRemoteAnswer(std::string(msg.at("viewAnswer").as_string())));
  {
    std::lock_guard lock(relay.mu);
    relay.out = transceiver_->local_track();
  }

  line = child->ReadLine(60s);
  child->Wait(5s);
  up->Close();
  ASSERT_TRUE(line) << "no result from Chromium";
  auto reply = json::parse(*line).as_object();
  ASSERT_FALSE(reply.contains("error")) << json::serialize(reply);
  auto& result = reply.at("result").as_object();
  {
    std::lock_guard lock(relay.mu);
    result["forwarded"] = relay.forwarded;
    result["leftOut"] = relay.skipped;
  }
  result["keyframeRequestsRelayed"] = keyRequests.load();
  RecordProperty("result", json::serialize(result));
  std::cout << name << ": " << json::serialize(result) << "\n";
  ASSERT_TRUE(result.contains("inbound")) << json::serialize(result);
  EXPECT_GT(Number(result.at("inbound").at("framesDecoded")), 0) << json::serialize(result);
}
TEST_P(ChromiumRelay, DecodesAContinuouslyNumberedStream) { RunRelay("continuous", 0); }
TEST_P(ChromiumRelay, DecodesAStreamWithALeftOutNumberEvery100Packets) { RunRelay("gap every 100", 100); }
TEST_P(ChromiumRelay, DecodesAStreamWithAPaddingFillerEvery100Packets) { RunRelay("filler every 100", 100, true); }
const Case kRelayCases[] = {{"Udp", Transport::kUdp, ""}};
INSTANTIATE_TEST_SUITE_P(Interop, ChromiumRelay, ::testing::ValuesIn(kRelayCases), CaseName);

}  // namespace
}  // namespace vorlane::interop
