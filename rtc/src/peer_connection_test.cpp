/*
 * Runs a PeerConnection end to end against a TestClient over loopback UDP and TCP sockets and
 * checks signalling, media, reports, time-outs and shutdown. The fixture runs one io_context on a
 * background thread for the muxes and the connections, while test bodies run on the test thread,
 * so results cross over through mutex-guarded logs, atomics and waits with a time limit. Most
 * tests take the same path: build a config, create the connection, exchange offer and answer,
 * start the client, wait until both sides are connected, then send packets and inspect what
 * arrived. Tests of time-outs swap in a settable clock and call Tick themselves. The global
 * operator new is replaced for the whole binary, which the last test uses to compare allocation
 * counts.
 */
#include "vorlane/rtc/peer_connection.hpp"

#include "vorlane/rtc/nack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "peer_test_client.hpp"

// Counts heap allocations per thread, so that a test can show that the
// forwarding path allocates nothing per packet.
// malloc and free are reached through pointers the compiler cannot see
// through, so that it does not pair them with new and delete.
namespace {
// Being thread-local, the count read in a receive handler covers just the thread that runs the
// handler, and the count read in a test body just the test thread. Allocations that other threads
// make at the same moment do not disturb a comparison.
thread_local size_t g_allocations = 0;
// Both pointers start from constant addresses, so they are set before any dynamic initialiser
// runs. Static objects that allocate before main therefore already find a usable operator new.
void* (*volatile g_malloc)(size_t) = std::malloc;
void (*volatile g_free)(void*) = std::free;
}  // namespace
// This replaces the allocator of the whole program, and the default array and nothrow forms
// forward to it, so they are counted too. Over-aligned allocations go through separate overloads
// and are not. A request for zero bytes becomes one byte, because malloc(0) may return null while
// operator new has to return a distinct pointer or throw.
void* operator new(size_t size) {
  ++g_allocations;
  if (void* p = g_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Must stay paired with the operator new above, since the memory came from malloc. Frees are not
// counted, and a null pointer passes through to free, which ignores it.
void operator delete(void* p) noexcept { g_free(p); }
// With sized deallocation the compiler may call this form instead of the one above, so both have
// to be replaced together. The size is not needed by free.
void operator delete(void* p, size_t) noexcept { g_free(p); }

namespace vorlane::rtc {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using testing::TestClientOptions;

// Audio() offers this extension under id 1. A test that wants it negotiated has to give the client
// an extmap with the same string.
constexpr std::string_view kAudioMeta = "urn:vorlane:audio-meta:1";
// Upper limit for waits on something that happens on another thread. A wait ends as soon as its
// condition holds, so the full five seconds are spent when the condition does not come true.
constexpr auto kWait = 5s;

// The states a connection reported, in order.
class StateLog {
 public:
  // Called from on_state callbacks while the test thread may be waiting or reading, hence the
  // lock.
  void Add(PeerConnectionState s) {
    std::lock_guard lock(mu_);
    states_.push_back(s);
    cv_.notify_all();
  }
  // Searches the whole history, not just the latest entry. A short-lived state such as
  // kDisconnected is therefore not missed, but a true result does not mean the connection is in
  // that state now, and a second wait for the same state returns at once on the old entry.
  bool WaitFor(PeerConnectionState s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }
  // Hands out a copy made under the lock, so the caller can compare it at leisure while callbacks
  // go on appending.
  std::vector<PeerConnectionState> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PeerConnectionState> states_;
};

// A settable clock for the ICE time-outs and the report times.
struct FakeClocks {
  // Atomic because the test moves the time forward while a connection may be reading it on the io
  // thread. The steady and the wall time are separate, so a test can replace one and leave the
  // connection's other clock running normally.
  std::atomic<int64_t> steady_ms{1'000'000};
  std::atomic<int64_t> wall_ms{1'700'000'000'000};
  std::chrono::steady_clock::time_point steady() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms.load()));
  }
  std::chrono::system_clock::time_point wall() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms.load()));
  }
};

// Connections made in a test body are locals and are released before TearDown runs. The callbacks
// from Config() point into this fixture, so the io thread has to be joined before the members go
// away, which TearDown does.
class PeerConnectionTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick free ports, so runs do not collide. The TCP address has to be kept
  // from Listen because Config() offers it as a candidate. The thread starts last, when the
  // sockets it will serve exist.
  void SetUp() override {
    certificate_ = DtlsCertificate::Generate().value();
    std::vector<UdpSocket> sockets;
    sockets.push_back(UdpSocket::Bind({boost::asio::ip::make_address("127.0.0.1"), 0}).value());
    udp_ = std::make_shared<UdpMux>(std::move(sockets));
    tcp_ = std::make_shared<TcpMux>(io_.get_executor());
    tcp_addr_ = tcp_->Listen({boost::asio::ip::make_address("127.0.0.1"), 0}).value();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. The muxes are closed first, then the work guard is released and stop()
  // makes run() return even if handlers are still pending. The join comes last and cannot be
  // dropped: destroying a std::thread that is still joinable terminates the program.
  void TearDown() override {
    tcp_->Close();
    udp_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // The two flags choose which addresses are offered as candidates; both muxes stay attached
  // either way. With tcp false, for example, the TCP list is empty and the peer learns just the
  // UDP address. The callers change the returned copy before creating a connection from it.
  PeerConnectionConfig Config(bool udp = true, bool tcp = true) {
    PeerConnectionConfig c;
    c.executor = io_.get_executor();
    c.transport.certificate = certificate_;
    c.transport.udp_mux = udp_;
    c.transport.tcp_mux = tcp_;
    c.transport.candidates = HostCandidates({udp ? udp_->LocalAddresses() : std::vector<Endpoint>{},
                                             tcp ? std::vector<Endpoint>{tcp_addr_} : std::vector<Endpoint>{}, {}});
    // Short intervals keep tests that wait for reports or for time-outs quick. Tests that drive
    // the clock themselves set the tick interval to zero.
    c.rtcp_interval = 100ms;
    c.tick_interval = 20ms;
    // Connections that use this default share one log. A test with several connections, or several
    // rounds, has to replace it to tell their states apart.
    c.on_state = [this](PeerConnectionState s) { states_.Add(s); };
    return c;
  }

  // The offered payload type 111 matches the one Packet() stamps. The mid is a parameter because a
  // connection refuses a second transceiver with a mid it has already seen.
  static TransceiverInit Audio(std::string mid = "a1") {
    TransceiverInit t;
    t.mid = std::move(mid);
    t.codecs = {CodecSpec{"opus", 48000, 2, 111, "minptime=10;useinbandfec=1", {}}};
    t.extensions = {{1, std::string(kAudioMeta)}};
    t.stream_id = "vorlane-1";
    t.track_id = "audio";
    return t;
  }

  // The timestamp advances 960 per sequence number, which is 20 ms at the 48 kHz clock of Audio():
  // sequence 5 gets 4800. The SSRC is not set here; tests that care check the one found on the
  // wire.
  static RtpPacket Packet(uint16_t seq, std::span<const uint8_t> payload) {
    RtpPacket p;
    p.payload_type = 111;
    p.sequence = seq;
    p.timestamp = seq * 960u;
    p.payload = payload;
    return p;
  }

  // Connects pc to client: offer, answer, checks, handshake.
  void Connect(PeerConnection& pc, TestClient& client) {
    // The ASSERT macros return from the function they stand in, so this helper has to return void,
    // and a failure here ends the helper but not the test that called it.
    auto offer = pc.CreateOffer();
    ASSERT_TRUE(offer) << offer.error().text();
    auto applied = pc.SetRemoteAnswer(client.Answer(*offer));
    ASSERT_TRUE(applied) << applied.error().text();
    client.Start();
    ASSERT_TRUE(client.WaitConnected());
    // The client being connected does not imply that the connection has reported it yet, as the
    // report comes through a callback on another thread. This wait reads the fixture's log, so the
    // config must still report there.
    ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kConnected));
  }

  // Closes a connection that lost its peer after connecting and checks that
  // every state it went through was reported, in order.
  void CloseAndExpectEveryStateOfAFailedLife(PeerConnection& pc) {
    pc.Close();
    ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kClosed));
    // The comparison is exact, so an extra, repeated or missing state fails it. The log must
    // therefore hold the states of a single connection.
    EXPECT_EQ(states_.states(),
              (std::vector<PeerConnectionState>{PeerConnectionState::kConnecting, PeerConnectionState::kConnected,
                                                PeerConnectionState::kDisconnected, PeerConnectionState::kFailed,
                                                PeerConnectionState::kClosed}));
  }

  // Connects client to pc the other way round: the client offers one video
  // section, mid "0", and pc answers. The answer is left in *answer.
  void ConnectAnswering(PeerConnection& pc, TestClient& client, std::string* answer = nullptr) {
    // Unlike Connect, this does not wait for the connection's own kConnected report. A test that
    // depends on that state has to wait for it afterwards.
    auto answered = pc.SetRemoteOffer(client.Offer({"0"}));
    ASSERT_TRUE(answered) << answered.error().text();
    client.TakeAnswer(*answered);
    client.Start();
    ASSERT_TRUE(client.WaitConnected());
    if (answer) *answer = *answered;
  }

  // Declared first and so destroyed last, after the guard, the muxes and the sockets that were
  // built on its executor.
  boost::asio::io_context io_;
  // Keeps run() from returning while there is momentarily nothing to do, for instance between the
  // start of the thread and the first connection.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<const DtlsCertificate> certificate_;
  std::shared_ptr<UdpMux> udp_;
  std::shared_ptr<TcpMux> tcp_;
  Endpoint tcp_addr_;
  StateLog states_;
};

TEST_F(PeerConnectionTest, CarriesMediaBothWaysOverEitherTransportInEitherDtlsRole) {
  struct Case {
    Transport transport;
    SdpSetup offer_setup;
    SdpSetup answer_setup;
  } cases[] = {
      {Transport::kUdp, SdpSetup::kActpass, SdpSetup::kActive},
      {Transport::kUdp, SdpSetup::kActpass, SdpSetup::kPassive},
      {Transport::kTcp, SdpSetup::kActpass, SdpSetup::kActive},
      {Transport::kTcp, SdpSetup::kActive, SdpSetup::kPassive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} offer {} answer {}", ToString(c.transport), ToString(c.offer_setup),
                             ToString(c.answer_setup)));
    // A fresh log for each round. With the fixture's log, the second round's wait for kConnected
    // would be satisfied by the entry from the first.
    StateLog states;
    // Offering candidates for one transport alone forces the path under test; otherwise the pair
    // selected could be of the other kind.
    auto config = Config(c.transport == Transport::kUdp, c.transport == Transport::kTcp);
    config.offer_setup = c.offer_setup;
    config.on_state = [&](PeerConnectionState s) { states.Add(s); };
    std::mutex mu;
    std::vector<std::shared_ptr<RemoteTrack>> tracks;
    std::vector<uint16_t> received;
    // The handler below captures a copy of this pointer, which raises its use count for as long as
    // the handler exists. A count of 1 after Close shows that the handler was destroyed and not
    // merely left uncalled.
    auto held = std::make_shared<int>(0);  // stands for what a handler owns
    // The handler is installed inside the callback so that the packet that introduced the track is
    // delivered too. The check further down expects sequence 1 among those received.
    config.on_track = [&](const std::shared_ptr<RemoteTrack>& t) {
      std::lock_guard lock(mu);
      tracks.push_back(t);
      t->SetHandler([&, held](const RtpView& p, auto) {
        std::lock_guard l(mu);
        received.push_back(p.sequence());
      });
    };
    auto pc = PeerConnection::Create(config).value();
    auto transceiver = pc->AddTransceiver(Audio()).value();

    // The client answers with payload type 109 although 111 was offered, which makes the two
    // directions distinguishable. Packets to the client must carry 109, the number its answer
    // named, and packets from the client carry 111, the number our offer named.
    TestClient client({.transport = c.transport, .setup = c.answer_setup, .extmaps = {{1, "", std::string(kAudioMeta), ""}}, .payload_type = 109});
    auto offer = pc->CreateOffer().value();
    ASSERT_TRUE(pc->SetRemoteAnswer(client.Answer(offer)));
    client.Start();
    ASSERT_TRUE(client.WaitConnected());
    ASSERT_TRUE(states.WaitFor(PeerConnectionState::kConnected));
    EXPECT_EQ(states.states().front(), PeerConnectionState::kConnecting);

    // The side that answers as active opens the DTLS handshake, so an active client makes this
    // connection the server and a passive client makes it the DTLS client.
    EXPECT_EQ(pc->GetStats().dtls_role,
              c.answer_setup == SdpSetup::kActive ? DtlsRole::kServer : DtlsRole::kClient);
    auto pair = pc->selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->transport, c.transport);
    if (c.transport == Transport::kUdp) {
      EXPECT_EQ(pair->remote, client.local());
      EXPECT_EQ(pair->remote_type, CandidateType::kHost);  // announced in the answer
    }

    // Down: our SSRC, the answer's payload type, our extension bytes.
    ASSERT_EQ(transceiver->NegotiatedExtensionId(kAudioMeta), 1);
    const auto& track = transceiver->local_track();
    const uint8_t payload[] = {0xfc, 0xff, 0xfe};
    const uint8_t meta[] = {2, 0, 0, 0, 7, 3, 0xe8, 0, 1, 0x77, 0};
    // Five packets are written with an unset SSRC and payload type 111. The first one on the wire
    // must carry the track's SSRC and type 109 instead, with sequence, payload and extension bytes
    // unchanged.
    for (uint16_t seq = 100; seq < 105; ++seq) {
      auto p = Packet(seq, payload);
      ASSERT_TRUE(p.SetExtension(1, meta));
      EXPECT_TRUE(track->Write(p));
    }
    ASSERT_TRUE(client.WaitRtp(5));
    const auto down = client.rtp();
    auto first = RtpView::Parse(down.front()).value();
    EXPECT_EQ(first.ssrc(), track->ssrc());
    EXPECT_EQ(first.payload_type(), 109);
    EXPECT_EQ(first.sequence(), 100);
    ASSERT_TRUE(first.Extension(1));
    EXPECT_TRUE(std::ranges::equal(*first.Extension(1), meta));
    EXPECT_TRUE(std::ranges::equal(first.payload(), payload));

    // Up: one remote track, reported with its first packet.
    for (uint16_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(client.SendRtp(Packet(seq, payload)));
    // The predicate takes the lock because the handler appends to the vector on another thread.
    ASSERT_TRUE(client.WaitFor([&] {
      std::lock_guard lock(mu);
      return received.size() >= 5;
    }));
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(tracks.size(), 1u);
      EXPECT_EQ(tracks[0]->mid(), "a1");
      EXPECT_EQ(tracks[0]->ssrc(), client.ssrc());
      EXPECT_EQ(tracks[0]->payload_type(), 111);
      EXPECT_EQ(received, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
    }
    pc->Close();
    ASSERT_TRUE(states.WaitFor(PeerConnectionState::kClosed));
    // The transceiver still keeps the track alive after Close, so the call is valid and has to
    // report refusal through its return value.
    EXPECT_FALSE(track->Write(Packet(200, payload)));
    EXPECT_EQ(held.use_count(), 1) << "the handler outlived Close";
  }
}

TEST_F(PeerConnectionTest, AFailedAnswerLeavesTheConnectionAsItWas) {
  auto pc = PeerConnection::Create(Config()).value();
  auto transceiver = pc->AddTransceiver(Audio()).value();
  TestClient client({.extmaps = {{1, "", std::string(kAudioMeta), ""}}});
  const auto offer = pc->CreateOffer().value();
  const std::string good = client.Answer(offer);

  // The broken answers are, in order: empty, a version line alone, one with the text from the
  // fingerprint up to the setup attribute cut out, one naming a mid that was not offered, and one
  // whose setup is still actpass, which an answer may not choose. The replaced lengths, 8 and 14,
  // are those of "a=mid:a1" and "a=setup:active", so the last case relies on the client answering
  // active by default.
  const std::string bad[] = {
      "",
      "v=0\r\n",
      good.substr(0, good.find("a=fingerprint")) + good.substr(good.find("a=setup")),
      std::string(good).replace(good.find("a=mid:a1"), 8, "a=mid:a0"),
      std::string(good).replace(good.find("a=setup:active"), 14, "a=setup:actpass"),
  };
  for (const auto& answer : bad) {
    // The whole state is checked after each refusal, because a partly applied answer would show up
    // as a changed signalling state or as negotiated values on the transceiver.
    EXPECT_FALSE(pc->SetRemoteAnswer(answer));
    EXPECT_EQ(pc->signaling_state(), SignalingState::kHaveLocalOffer);
    EXPECT_EQ(pc->state(), PeerConnectionState::kNew);
    EXPECT_FALSE(transceiver->AnswerDirection());
    EXPECT_FALSE(transceiver->NegotiatedExtensionId(kAudioMeta));
  }
  // The offer still stands: the good answer connects.
  ASSERT_TRUE(pc->SetRemoteAnswer(good));
  EXPECT_EQ(pc->signaling_state(), SignalingState::kStable);
  // The same text that was just accepted is refused now: the first call used up the offer and
  // moved signalling to stable.
  auto again = pc->SetRemoteAnswer(good);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "peer: no offer outstanding");
  client.Start();
  EXPECT_TRUE(client.WaitConnected());
  EXPECT_TRUE(states_.WaitFor(PeerConnectionState::kConnected));
}

TEST_F(PeerConnectionTest, HeaderExtensionsTakeTheIdOfTheAnswerOrNone) {
  // Audio() offers id 1. In the first round the client answers with 5 and the transceiver must
  // report 5; in the second it leaves the extension out and the transceiver must report none. The
  // expected value is thus the loop variable itself in both rounds.
  for (std::optional<uint16_t> id : {std::optional<uint16_t>(5), std::optional<uint16_t>()}) {
    auto pc = PeerConnection::Create(Config()).value();
    auto transceiver = pc->AddTransceiver(Audio()).value();
    TestClientOptions options;
    if (id) options.extmaps = {{*id, "", std::string(kAudioMeta), ""}};
    TestClient client(options);
    ASSERT_TRUE(pc->SetRemoteAnswer(client.Answer(pc->CreateOffer().value())));
    EXPECT_EQ(transceiver->NegotiatedExtensionId(kAudioMeta), id);
    EXPECT_EQ(transceiver->NegotiatedCodec()->payload_type, 111);
    EXPECT_EQ(transceiver->AnswerDirection(), SdpDirection::kSendRecv);
  }
}

TEST_F(PeerConnectionTest, SendsReportsAndMeasuresTheRoundTripFromReceiverReports) {
  FakeClocks clocks;
  auto config = Config();
  // The wall clock alone is replaced and it stands still, so the NTP time in a report can be
  // compared exactly. The steady clock stays real, so the periodic reports still go out.
  config.wall_clock = [&] { return clocks.wall(); };
  auto pc = PeerConnection::Create(config).value();
  auto transceiver = pc->AddTransceiver(Audio()).value();
  TestClient client;
  Connect(*pc, client);

  // The client sends 1..10 without 5: we report one packet lost.
  const uint8_t payload[] = {1, 2, 3};
  // Nine of the ten sequence numbers are sent. The report should show highest sequence 10 and one
  // lost, which is ten expected less nine received.
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    if (seq != 5) {
      ASSERT_TRUE(client.SendRtp(Packet(seq, payload)));
    }
  }
  for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(transceiver->local_track()->Write(Packet(seq, payload)));

  // Wait for a sender report of ours that also reports on the client's stream.
  std::optional<SenderInfo> sr;
  std::optional<ReportBlock> block;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Reports go out periodically, so early ones may come before the last packet was counted. The
  // loop rescans what the client has collected until a block shows highest sequence 10, and takes
  // the sender information from that same compound so that the two belong together.
  while (!block && std::chrono::steady_clock::now() < deadline) {
    for (const auto& bytes : client.rtcp()) {
      auto compound = RtcpCompound::Parse(bytes);
      ASSERT_TRUE(compound);
      bool has_cname = false;
      std::optional<SenderInfo> info;
      std::optional<ReportBlock> rb;
      while (auto p = compound->Next()) {
        if (p->type() == rtcp_type::kSenderReport) {
          auto v = SenderReportView::Parse(*p).value();
          EXPECT_EQ(v.ssrc(), transceiver->local_track()->ssrc());
          info = v.info();
          if (v.report_count() > 0) rb = v.report(0);
        }
        // This is reset for each compound, so the source description has to be present in every
        // one the client received, not just in the one finally used.
        if (p->type() == rtcp_type::kSdes) has_cname = true;
      }
      EXPECT_TRUE(has_cname);
      if (info && rb && rb->highest_sequence == 10) {
        sr = info;
        block = rb;
      }
    }
    if (!block) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(block);
  EXPECT_EQ(block->ssrc, client.ssrc());
  EXPECT_EQ(block->cumulative_lost, 1);
  EXPECT_EQ(sr->packet_count, 3u);
  // Octets in a sender report are payload bytes without headers: three packets of three bytes give
  // 9.
  EXPECT_EQ(sr->octet_count, 9u);
  EXPECT_EQ(sr->ntp_time, ToNtpTime(clocks.wall()));

  // The client answers 250 ms later (by the wall clock) having held the
  // report for 50 ms: the round trip is 200 ms.
  clocks.wall_ms += 250;
  ReportBlock rr{};
  rr.ssrc = transceiver->local_track()->ssrc();
  rr.fraction_lost = 64;
  // The echoed value is the middle 32 bits of the 64-bit NTP time. With it the sender can compute
  // the round trip from its own clock, without the peer's clock being in step.
  rr.last_sr = CompactNtp(sr->ntp_time);
  // This field counts in units of 1/65536 s. Integer division gives 3276 units, or about 49.99 ms,
  // so the result is about 200,012 microseconds and not exactly 200,000. The tolerance of 100
  // below absorbs this rounding.
  rr.delay_since_last_sr = 65536 / 20;
  std::array<uint8_t, 256> buf{};
  RtcpWriter w(buf);
  ASSERT_TRUE(w.AddReceiverReport(client.ssrc(), std::span(&rr, 1)));
  ASSERT_TRUE(client.SendRtcp(w.bytes()));
  std::optional<PeerConnectionStats> stats;
  // The report is handled on another thread, so the statistics are polled until the value appears.
  ASSERT_TRUE(client.WaitFor([&] {
    stats = pc->GetStats();
    return stats->round_trip_time.has_value();
  }));
  EXPECT_NEAR(stats->round_trip_time->count(), 200'000, 100);
  ASSERT_EQ(stats->local.size(), 1u);
  EXPECT_EQ(stats->local[0].packets_sent, 3u);
  // Each packet counts 15 bytes here: the fixed 12-byte RTP header and three bytes of payload. The
  // octet count in the sender report above covers the payload alone.
  EXPECT_EQ(stats->local[0].bytes_sent, 3u * 15);
  EXPECT_EQ(stats->local[0].remote_report->fraction_lost, 64);
  ASSERT_EQ(stats->remote.size(), 1u);
  EXPECT_EQ(stats->remote[0].packets_received, 9u);
  EXPECT_EQ(stats->remote[0].packets_lost, 1);
  EXPECT_GE(stats->rtcp_received, 1u);
  EXPECT_GE(stats->rtcp_sent, 1u);
  EXPECT_EQ(stats->state, PeerConnectionState::kConnected);
}

TEST_F(PeerConnectionTest, StateFollowsTheIceTimeoutsOnTheConnectionsClock) {
  FakeClocks clocks;
  auto config = Config();
  config.clock = [&] { return clocks.steady(); };
  // With the timer off, time-outs are evaluated just at the Tick calls below, so the clock can be
  // moved without a tick falling in between.
  config.tick_interval = 0ms;  // the test ticks
  auto pc = PeerConnection::Create(config).value();
  pc->AddTransceiver(Audio()).value();
  TestClient client;
  Connect(*pc, client);

  client.GoSilent();
  std::this_thread::sleep_for(50ms);  // what the client sent before has arrived
  pc->Tick();                         // and counts as heard now
  clocks.steady_ms += 6000;
  // The clock is moved in two steps, 6 s and then a further 10 s, with a wait after each. The
  // callback reports the state it finds when it runs, so ticking on to failed before the first
  // report could hide kDisconnected, which the final comparison requires.
  pc->Tick();
  ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kDisconnected));
  clocks.steady_ms += 10000;
  pc->Tick();
  ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kFailed));
  CloseAndExpectEveryStateOfAFailedLife(*pc);
}

// Once connected a connection is ticked by its group alone: the group's ticks
// notice that the peer went silent, and the connection's own timer, back once
// it left the group, takes it on to failed. A closed one is forgotten.
TEST_F(PeerConnectionTest, ConnectedConnectionsTickWithTheirGroupUntilNoLongerConnected) {
  const auto group = TickGroup::Create(io_.get_executor(), 30ms);
  auto config = Config();
  config.connected_ticks = group;
  // Longer than the client's 500 ms between checks, so only silence counts.
  config.ice_disconnected_timeout = 1200ms;
  config.ice_failed_timeout = 2000ms;
  auto pc = PeerConnection::Create(config).value();
  pc->AddTransceiver(Audio()).value();
  TestClient client;
  Connect(*pc, client);
  TestClient other;
  // Declared outside the block so that the second connection is still there to be closed later,
  // while its config ends with the block.
  std::shared_ptr<PeerConnection> closing;
  {
    auto quiet = Config();
    quiet.connected_ticks = group;
    // Without this the second connection would write its states into the fixture's log and spoil
    // the exact comparison at the end.
    quiet.on_state = nullptr;
    closing = PeerConnection::Create(quiet).value();
    closing->AddTransceiver(Audio()).value();
    // This connection reports no states, so the wait for kConnected inside Connect is met by the
    // first connection's entry. That the second one really got that far is shown by the group
    // reaching size 2.
    Connect(*closing, other);
  }
  ASSERT_TRUE(client.WaitFor([&] { return group->size() == 2; }));
  EXPECT_EQ(group->interval(), 30ms);

  closing->Close();
  // Leaving the group happens asynchronously after Close, so the size is polled and not read once.
  ASSERT_TRUE(client.WaitFor([&] { return group->size() == 1; })) << "a closed connection stays in the group";

  client.GoSilent();
  ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kDisconnected));
  // The group must be empty again once the peer is lost. From here kFailed can be reached just
  // through the connection's own timer, which Config() leaves at 20 ms.
  ASSERT_TRUE(client.WaitFor([&] { return group->size() == 0; }));
  ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kFailed));
  CloseAndExpectEveryStateOfAFailedLife(*pc);
}

TEST_F(PeerConnectionTest, FailsWhenNoCheckArrivesWithinTheConnectTimeOfTheAnswer) {
  FakeClocks clocks;
  auto config = Config();
  config.clock = [&] { return clocks.steady(); };
  config.tick_interval = 0ms;
  std::mutex mu;
  std::vector<std::pair<PeerLogLevel, std::string>> log;
  config.log = [&](PeerLogLevel level, std::string_view line) {
    std::lock_guard lock(mu);
    log.emplace_back(level, line);
  };
  auto pc = PeerConnection::Create(config).value();
  pc->AddTransceiver(Audio()).value();
  // This client is never started, so it sends no connectivity checks at all.
  TestClient client;
  const auto offer = pc->CreateOffer().value();
  // A client that takes long to answer is not failed for it: the peer
  // cannot check before it has our offer.
  clocks.steady_ms += 45000;
  pc->Tick();
  ASSERT_TRUE(pc->SetRemoteAnswer(client.Answer(offer)));
  // The limit counts from the applied answer. 45 s pass before it without effect, 29 s after it is
  // still in time, and one more second makes 30 s and fails the connection.
  clocks.steady_ms += 29000;
  pc->Tick();
  EXPECT_NE(pc->state(), PeerConnectionState::kFailed);
  clocks.steady_ms += 1000;
  pc->Tick();
  ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kFailed));
  // The log callback may still run on the io thread, so the vector is searched under the lock.
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(log.begin(), log.end(), std::pair{PeerLogLevel::kWarn, std::string("peer: ICE failed: no check from the peer in time")}),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), std::pair{PeerLogLevel::kDebug, std::string("peer: connection failed")}), log.end());
}

TEST_F(PeerConnectionTest, FailsWhenThePeersCertificateIsNotTheOneItsAnswerNamed) {
  auto config = Config();
  std::mutex mu;
  std::vector<std::string> warnings;
  config.log = [&](PeerLogLevel level, std::string_view line) {
    std::lock_guard lock(mu);
    if (level == PeerLogLevel::kWarn) warnings.emplace_back(line);
  };
  auto pc = PeerConnection::Create(config).value();
  pc->AddTransceiver(Audio()).value();
  TestClient client({.wrong_fingerprint = true});
  // The wrong fingerprint does not make the answer malformed, so applying it succeeds. The
  // mismatch shows up later, when the handshake presents the certificate.
  ASSERT_TRUE(pc->SetRemoteAnswer(client.Answer(pc->CreateOffer().value())));
  client.Start();
  ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kFailed));
  // States are reported as they are when the callback runs, so a quick failure
  // may hide "connecting"; it must never look connected.
  const auto seen = states_.states();
  EXPECT_EQ(seen.back(), PeerConnectionState::kFailed);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), PeerConnectionState::kConnected), 0);
  EXPECT_EQ(pc->GetStats().local.at(0).packets_sent, 0u);
  // The operator learns why.
  std::lock_guard lock(mu);
  // Exactly one warning is expected, so a failure reported twice would be noticed as well.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("peer: DTLS failed: ")) << warnings[0];
  EXPECT_NE(warnings[0].find("fingerprint"), std::string::npos) << warnings[0];
}

TEST_F(PeerConnectionTest, AnEarlyClientHelloIsAnsweredOnThePathItCameOn) {
  // A client that starts DTLS as soon as a check succeeds, before it
  // nominated a path and before we applied its answer; it would retransmit
  // its ClientHello only after 10 s.
  auto pc = PeerConnection::Create(Config()).value();
  pc->AddTransceiver(Audio()).value();
  // With nomination off there is no selected pair to send on, and the 10 s retransmission time
  // keeps the client from repeating its ClientHello during the test.
  TestClient client({.nominate = false, .dtls_retransmit = 10s});
  // The answer is produced here but applied after the pause, which opens the window in which the
  // ClientHello arrives too early.
  const auto answer = client.Answer(pc->CreateOffer().value());
  client.Start();
  std::this_thread::sleep_for(300ms);  // checks answered, the ClientHello is with us, kept for the transport
  ASSERT_EQ(client.dtls_state(), DtlsState::kConnecting);
  ASSERT_TRUE(pc->SetRemoteAnswer(answer));
  // The two-second limit is well below the 10 s retransmission time, so success cannot come from a
  // repeated ClientHello; the first one must have been kept and answered.
  EXPECT_TRUE(client.WaitConnected(2s)) << "our first flight went back where the ClientHello came from";
  EXPECT_FALSE(pc->selected_pair()) << "nothing was nominated";
}

TEST_F(PeerConnectionTest, APeerThatEndsTheAssociationClosesTheConnection) {
  auto pc = PeerConnection::Create(Config()).value();
  pc->AddTransceiver(Audio()).value();
  TestClient client;
  Connect(*pc, client);
  client.CloseDtls();
  // The test does not call Close itself here, so the state can come just from the peer's ending of
  // the association.
  EXPECT_TRUE(states_.WaitFor(PeerConnectionState::kClosed));
}

TEST_F(PeerConnectionTest, CloseIsFinalAndIdempotent) {
  auto pc = PeerConnection::Create(Config()).value();
  auto transceiver = pc->AddTransceiver(Audio()).value();
  pc->Close();
  // The second call must not produce a second report. The exact comparison at the end of the test
  // allows a single kClosed.
  pc->Close();
  EXPECT_EQ(pc->state(), PeerConnectionState::kClosed);
  EXPECT_EQ(pc->signaling_state(), SignalingState::kClosed);
  EXPECT_FALSE(pc->CreateOffer());
  EXPECT_FALSE(pc->AddTransceiver(Audio("a2")));
  EXPECT_FALSE(pc->AddRemoteCandidate("candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"));
  EXPECT_TRUE(pc->AddRemoteCandidate(""));  // end of candidates is always fine
  ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kClosed));
  EXPECT_EQ(states_.states(), std::vector<PeerConnectionState>{PeerConnectionState::kClosed});
}

TEST_F(PeerConnectionTest, RefusesBadTransceiversAndCandidates) {
  auto pc = PeerConnection::Create(Config()).value();
  ASSERT_TRUE(pc->AddTransceiver(Audio("a1")));
  EXPECT_FALSE(pc->AddTransceiver(Audio("a1")));      // mid taken
  EXPECT_FALSE(pc->AddTransceiver(Audio("a 2")));     // not a token
  EXPECT_FALSE(pc->AddTransceiver(Audio("")));
  auto no_codec = Audio("a3");
  no_codec.codecs.clear();
  EXPECT_FALSE(pc->AddTransceiver(no_codec));
  auto twice = Audio("a4");
  // Extension id 1 is already taken by the one Audio() adds, and one id cannot stand for two URIs
  // in the same section.
  twice.extensions.push_back({1, "urn:other"});
  EXPECT_FALSE(pc->AddTransceiver(twice));
  // Candidates: used, ignored (of no use to the agent, like the same lines
  // inside a description), or refused as no candidate at all.
  struct Case {
    std::string text;
    std::optional<bool> used;  // nullopt: an error
  } cases[] = {
      {"a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n", true},
      {"candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", true},
      {"candidate:1 1 udp 2122260223 4c1e9a57-8f0b.local 5000 typ host generation 0", false},
      {"candidate:1 1 udp 2122260223 169.254.10.20 5000 typ host", false},
      {"candidate:1 1 udp 2122260223 fe80::1c2d:3e4f 5000 typ host", false},
      {"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host ufrag", std::nullopt},
      {"garbage", std::nullopt},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = pc->AddRemoteCandidate(c.text);
    // There are three outcomes. An error has no value, while true and false tell a candidate that
    // was used from one that was ignored. Presence is compared first, so the value is read just
    // where there is one. The line ending in a bare "ufrag" is an error because that attribute
    // lacks its value.
    ASSERT_EQ(r.has_value(), c.used.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.used) << c.text;
    }
  }
  // A filtered address is ignored as well.
  auto config = Config();
  // The filter returns true for addresses that may be used. The candidate below has the loopback
  // address that was accepted above, so the filter alone accounts for the different result.
  config.transport.remote_filter = [](const boost::asio::ip::address& a) { return !a.is_loopback(); };
  auto filtered = PeerConnection::Create(config).value();
  EXPECT_EQ(filtered->AddRemoteCandidate("candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host").value(), false);
}

TEST_F(PeerConnectionTest, RenegotiatesANewSectionOnTheSameTransport) {
  auto pc = PeerConnection::Create(Config()).value();
  pc->AddTransceiver(Audio("a1")).value();
  TestClient client;
  Connect(*pc, client);

  auto second = Audio("a2");
  second.direction = SdpDirection::kSendOnly;
  auto t2 = pc->AddTransceiver(second).value();
  const auto offer = pc->CreateOffer().value();
  // The established roles stay: we are the DTLS server, so passive.
  EXPECT_NE(offer.find("a=setup:passive"), std::string::npos);
  EXPECT_NE(offer.find("a=group:BUNDLE a1 a2"), std::string::npos);
  const std::string answer = client.Answer(offer);
  auto changed = std::string(answer);
  // Both names have 11 characters. The loop ends because the replacement does not contain the text
  // searched for. A changed ufrag stands for a different ICE session, which cannot be taken over
  // by the running transport.
  for (size_t pos; (pos = changed.find("clientufrag")) != std::string::npos;) changed.replace(pos, 11, "otherufrag1");
  auto refused = pc->SetRemoteAnswer(changed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("new connection"), std::string::npos);
  // The refused answer did not use up the offer, so the proper one is still accepted.
  ASSERT_TRUE(pc->SetRemoteAnswer(answer));

  const uint8_t payload[] = {9};
  // The new section sends at once over the existing transport; the client is not started a second
  // time.
  ASSERT_TRUE(t2->local_track()->Write(Packet(1, payload)));
  ASSERT_TRUE(client.WaitRtp(1));
  EXPECT_EQ(RtpView::Parse(client.rtp().back()).value().ssrc(), t2->local_track()->ssrc());
  EXPECT_EQ(pc->state(), PeerConnectionState::kConnected);
}

TEST_F(PeerConnectionTest, NewStreamsFindTheirSectionByMidExtensionOrAnnouncedSsrc) {
  auto config = Config();
  config.max_remote_tracks = 2;
  std::mutex mu;
  std::vector<std::pair<std::string, uint32_t>> tracks;
  std::atomic<size_t> delivered{0};
  // The lock covers just the shared vector and is released before the handler is installed.
  config.on_track = [&](const std::shared_ptr<RemoteTrack>& t) {
    {
      std::lock_guard lock(mu);
      tracks.emplace_back(t->mid(), t->ssrc());
    }
    t->SetHandler([&](const RtpView&, auto) { ++delivered; });
  };
  auto pc = PeerConnection::Create(config).value();
  for (const char* mid : {"a1", "a2"}) {
    auto init = Audio(mid);
    // Both sections offer the mid extension under id 4, next to the id 1 from Audio(). The client
    // has to accept the same id for its tags to be read.
    init.extensions.push_back({4, std::string(kSdesMidUri)});
    pc->AddTransceiver(init).value();
  }
  TestClient client({.extmaps = {{4, "", std::string(kSdesMidUri), ""}}});
  Connect(*pc, client);

  const uint8_t payload[] = {1};
  const uint8_t a2[] = {'a', '2'};
  auto tagged = Packet(1, payload);
  ASSERT_TRUE(tagged.SetExtension(4, a2));
  ASSERT_TRUE(client.SendRtp(tagged, 0xA));                 // named by the mid extension
  ASSERT_TRUE(client.SendRtp(Packet(1, payload), 0xB));     // unannounced, and both sections take opus: dropped
  ASSERT_TRUE(client.SendRtp(Packet(1, payload)));          // announced in the answer's first section
  ASSERT_TRUE(client.SendRtp(Packet(2, payload), 0xA));     // known now, without the extension
  // The packet still carries the mid "a2", so its section could be found. The limit of two tracks,
  // already reached by 0xA and the client's own stream, is what stops it.
  tagged.sequence = 5;
  ASSERT_TRUE(client.SendRtp(tagged, 0xC));                 // a third stream is beyond the limit
  ASSERT_TRUE(client.WaitFor([&] { return delivered.load() >= 3; }));
  std::this_thread::sleep_for(100ms);  // nothing more arrives
  // Three deliveries are the two packets of 0xA and one of the client's announced stream. The
  // pause before gives a packet that should have been dropped time to show up.
  EXPECT_EQ(delivered.load(), 3u);
  std::lock_guard lock(mu);
  EXPECT_EQ(tracks, (std::vector<std::pair<std::string, uint32_t>>{{"a2", 0xA}, {"a1", client.ssrc()}}));
}

// What an answering connection for shared screens accepts.
AnswerPolicy ScreenPolicy() {
  // The payload type 102 is this side's own number. An answer has to use the numbers of the offer,
  // so the tests expect 106 in its place. No RTX codec is listed, which is why the answers leave
  // it out.
  AnswerPolicy p;
  p.video = {CodecSpec{"H264", 90000, 0, 102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                       {"nack", "nack pli", "ccm fir"}}};
  return p;
}

// Stamps the payload type and the extension id that the client's video offers use. The timestamp
// advances 3000 per packet, which is one thirtieth of a second at 90 kHz.
RtpPacket VideoPacket(uint16_t seq, std::string_view mid, std::span<const uint8_t> payload) {
  RtpPacket p;
  p.payload_type = 106;
  p.sequence = seq;
  p.timestamp = seq * 3000u;
  p.payload = payload;
  const auto* bytes = reinterpret_cast<const uint8_t*>(mid.data());
  // EXPECT is used here since the ASSERT macros need a function that returns void.
  EXPECT_TRUE(p.SetExtension(9, std::span(bytes, mid.size())));
  return p;
}

// Remote tracks as an owner sees them come and go.
struct TrackLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<RemoteTrack>> started, ended;
  std::atomic<size_t> packets{0};

  // The callbacks keep a pointer to this log, so it has to outlive the connection. The tests
  // declare it before the connection, which makes it go away after.
  void Install(PeerConnectionConfig& c) {
    c.on_track = [this](const std::shared_ptr<RemoteTrack>& t) {
      t->SetHandler([this](const RtpView&, auto) {
        ++packets;
        cv.notify_all();
      });
      std::lock_guard lock(mu);
      started.push_back(t);
      cv.notify_all();
    };
    c.on_track_ended = [this](const std::shared_ptr<RemoteTrack>& t) {
      std::lock_guard lock(mu);
      ended.push_back(t);
      cv.notify_all();
    };
  }
  // The predicate runs with the mutex held, so it can read both vectors directly and must not lock
  // the mutex again.
  bool Wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }
};

TEST_F(PeerConnectionTest, AnswersAnOfferAndReceivesItsVideoWithTheStreamIds) {
  auto config = Config();
  config.answer = ScreenPolicy();
  TrackLog tracks;
  tracks.Install(config);
  auto pc = PeerConnection::Create(config).value();
  TestClient client;
  std::string answer;
  ConnectAnswering(*pc, client, &answer);
  EXPECT_NE(answer.find("a=setup:active"), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 106\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("rtx"), std::string::npos) << answer;
  EXPECT_FALSE(pc->CreateOffer()) << "an answering connection does not offer";
  ASSERT_TRUE(states_.WaitFor(PeerConnectionState::kConnected));
  EXPECT_EQ(pc->GetStats().dtls_role, DtlsRole::kClient);

  const uint8_t payload[] = {0x7c, 0x85, 1, 2, 3};
  ASSERT_TRUE(client.SendRtp(VideoPacket(1, "0", payload), client.SsrcOf("0")));
  auto repair = VideoPacket(1, "0", payload);
  // The two packets below use SSRCs of their own, so if the connection took them for new streams,
  // more than one track would be started.
  repair.payload_type = 107;  // RTX, which the answer left out
  ASSERT_TRUE(client.SendRtp(repair, client.SsrcOf("0") + 1000));
  ASSERT_TRUE(client.SendRtp(repair, client.SsrcOf("0") + 2000));
  ASSERT_TRUE(tracks.Wait([&] { return tracks.packets.load() >= 1; }));
  // Gives the repair packets time to arrive; the track count after it would otherwise prove
  // little.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(tracks.mu);
  ASSERT_EQ(tracks.started.size(), 1u);
  const auto& t = tracks.started[0];
  EXPECT_EQ(t->mid(), "0");
  EXPECT_EQ(t->kind(), MediaKind::kVideo);
  EXPECT_EQ(t->ssrc(), client.SsrcOf("0"));
  EXPECT_EQ(t->payload_type(), 106);
  EXPECT_EQ(t->clock_rate(), 90000u);
  EXPECT_EQ(t->stream_id(), "screen");
  EXPECT_EQ(t->track_id(), "s0");
  // No transceiver was added by the test, so the one found here was created from the offer's
  // section.
  auto transceivers = pc->transceivers();
  ASSERT_EQ(transceivers.size(), 1u);
  EXPECT_EQ(transceivers[0]->NegotiatedCodec()->payload_type, 106);
}

TEST_F(PeerConnectionTest, ReOffersAddAndEndTracksAndAFailedOneChangesNothing) {
  auto config = Config();
  config.answer = ScreenPolicy();
  TrackLog tracks;
  tracks.Install(config);
  auto pc = PeerConnection::Create(config).value();
  TestClient client;
  ConnectAnswering(*pc, client);
  const uint8_t payload[] = {0x65, 1};
  ASSERT_TRUE(client.SendRtp(VideoPacket(1, "0", payload), client.SsrcOf("0")));
  ASSERT_TRUE(tracks.Wait([&] { return tracks.started.size() == 1; }));

  // A second share: a section added on the same transport.
  auto second = pc->SetRemoteOffer(client.Offer({"0", "1"}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->find("a=group:BUNDLE 0 1"), std::string::npos);
  // An unchanged ufrag shows that the second section joined the running transport and that ICE was
  // not restarted.
  EXPECT_NE(second->find("a=ice-ufrag:" + pc->local_credentials().ufrag), std::string::npos);
  ASSERT_TRUE(client.SendRtp(VideoPacket(1, "1", payload), client.SsrcOf("1")));
  ASSERT_TRUE(tracks.Wait([&] { return tracks.started.size() == 2; }));

  // Offers that need a new connection, or that cannot be right, are refused
  // and leave everything as it was.
  IceCredentials restarted{"newufrag", "newpassword0123456789abc"};
  struct Case {
    std::string offer;
    std::string error;
  } refused[] = {
      {client.Offer({"0", "1"}, &restarted), "restarts ICE"},
      {client.Offer({"1"}), "drops media sections"},
      {client.Offer({"1", "0"}), "moves mid"},
      {"garbage", "parse offer"},
  };
  for (const auto& c : refused) {
    auto r = pc->SetRemoteOffer(c.offer);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // Media still flows after the four refusals. This is the third packet in all, after one on each
  // section, hence the count of three below.
  ASSERT_TRUE(client.SendRtp(VideoPacket(2, "1", payload), client.SsrcOf("1")));
  ASSERT_TRUE(tracks.Wait([&] { return tracks.packets.load() >= 3; }));
  EXPECT_EQ(pc->state(), PeerConnectionState::kConnected);

  // The first share stops: its section goes inactive and its track ends.
  std::string stop_first = client.Offer({"0", "1"});
  // The first match belongs to mid "0", the first section of the offer. Both attributes have ten
  // characters, and the section for mid "1" keeps its direction.
  stop_first.replace(stop_first.find("a=sendonly"), 10, "a=inactive");
  auto third = pc->SetRemoteOffer(stop_first);
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_TRUE(tracks.Wait([&] { return tracks.ended.size() == 1; }));
  {
    std::lock_guard lock(tracks.mu);
    EXPECT_EQ(tracks.ended[0]->mid(), "0");
    EXPECT_TRUE(tracks.ended[0]->ended());
    // Tracks are logged in the order they started, so index 1 is the track of mid "1", which must
    // go on.
    EXPECT_FALSE(tracks.started[1]->ended());
  }
  // Closing ends the rest.
  pc->Close();
  ASSERT_TRUE(tracks.Wait([&] { return tracks.ended.size() == 2; }));
  std::lock_guard lock(tracks.mu);
  EXPECT_EQ(tracks.ended[1]->mid(), "1");
}

// The sequence numbers the NACKs for `ssrc` in received RTCP name, in order.
std::vector<uint16_t> NackedIn(const std::vector<std::vector<uint8_t>>& rtcp, uint32_t ssrc) {
  // Repeats are kept, so a caller can count how often a number was asked for. One NACK pair holds
  // a first number and a bit mask for the 16 after it, so 102 and 103 may come from a single pair.
  std::vector<uint16_t> named;
  for (const auto& bytes : rtcp) {
    auto compound = RtcpCompound::Parse(bytes);
    if (!compound) continue;
    while (auto p = compound->Next()) {
      auto nack = NackView::Parse(*p);
      if (!nack || nack->media_ssrc() != ssrc) continue;
      for (size_t i = 0; i < nack->pair_count(); ++i) nack->pair(i).ForEach([&](uint16_t s) { named.push_back(s); });
    }
  }
  return named;
}

TEST_F(PeerConnectionTest, AsksForLostVideoAndForKeyframes) {
  auto config = Config();
  config.answer = ScreenPolicy();
  TrackLog tracks;
  tracks.Install(config);
  auto pc = PeerConnection::Create(config).value();
  TestClient client;
  ConnectAnswering(*pc, client);
  const uint8_t payload[] = {0x65, 1};
  // The jump from 101 to 104 leaves 102 and 103 missing.
  for (uint16_t seq : {100, 101, 104}) ASSERT_TRUE(client.SendRtp(VideoPacket(seq, "0", payload), client.SsrcOf("0")));

  const uint32_t ssrc = client.SsrcOf("0");
  ASSERT_TRUE(client.WaitFor([&] { return NackedIn(client.rtcp_locked(), ssrc).size() >= 2; }));
  auto named = NackedIn(client.rtcp(), ssrc);
  EXPECT_EQ(named[0], 102);
  EXPECT_EQ(named[1], 103);
  // Asked again every 30 ms while missing, at most four times each.
  ASSERT_TRUE(client.WaitFor([&] { return NackedIn(client.rtcp_locked(), ssrc).size() >= 8; }));
  // The eight entries waited for above are two numbers asked for four times each. The pause lasts
  // more than six intervals of 30 ms, so a fifth request would have arrived by now.
  std::this_thread::sleep_for(200ms);
  named = NackedIn(client.rtcp(), ssrc);
  EXPECT_EQ(std::count(named.begin(), named.end(), 102), 4);
  EXPECT_EQ(std::count(named.begin(), named.end(), 103), 4);
  EXPECT_EQ(named.size(), 8u);

  ASSERT_TRUE(pc->SendKeyframeRequest(ssrc));
  ASSERT_TRUE(pc->SendKeyframeRequest(ssrc, /*full_intra=*/true));
  ASSERT_TRUE(client.WaitFor([&] {
    size_t asks = 0;
    for (const auto& bytes : client.rtcp_locked()) asks += AsksForKeyframe(bytes, ssrc) ? 1 : 0;
    return asks >= 2;
  }));
}

TEST_F(PeerConnectionTest, AViewersNackIsAnsweredFromTheSharedRing) {
  auto config = Config();
  std::shared_ptr<NackResponder> responder;
  std::mutex mu;
  config.on_rtcp = [&](std::span<const uint8_t> compound) {
    // The callback is set before the responder exists and can run on another thread. The lock and
    // the null check let it ignore RTCP that arrives earlier.
    std::lock_guard lock(mu);
    if (responder) responder->HandleRtcp(compound);
  };
  auto pc = PeerConnection::Create(config).value();
  auto t = pc->AddTransceiver(Audio()).value();
  TestClient client;
  Connect(*pc, client);
  // The ring keeps what the source sent; this viewer's track re-stamps it.
  auto ring = std::make_shared<RetransmissionRing>();
  {
    std::lock_guard lock(mu);
    responder = std::make_shared<NackResponder>(ring, t->local_track());
  }
  for (uint16_t seq = 500; seq < 510; ++seq) {
    const uint8_t payload[] = {static_cast<uint8_t>(seq)};
    RtpPacket p = Packet(seq, payload);
    p.ssrc = 0xDEAD;  // the source's
    p.payload_type = 96;
    std::array<uint8_t, 1500> wire{};
    const size_t n = p.WriteTo(wire).value();
    ring->Store(std::span(wire).first(n));
    // All ten packets go into the ring, but 503 and 505 are held back from the viewer, so eight
    // arrive at first.
    if (seq != 503 && seq != 505) {
      ASSERT_TRUE(t->local_track()->WriteRaw(std::span(wire).first(n)));
    }
  }
  ASSERT_TRUE(client.WaitRtp(8));
  std::array<uint8_t, 200> nack{};
  const uint16_t lost[] = {503, 505, 40000};  // the last one the ring never held
  const size_t n = WriteNackCompound(nack, client.ssrc(), t->local_track()->ssrc(), lost);
  ASSERT_TRUE(client.SendRtcp(std::span(nack).first(n)));
  ASSERT_TRUE(client.WaitRtp(10));
  // The pause would let a wrong reply for 40000 arrive. Exactly ten packets, the eight first ones
  // and the two repeats, mean it was left unanswered.
  std::this_thread::sleep_for(50ms);
  const auto rtp = client.rtp();
  ASSERT_EQ(rtp.size(), 10u);
  for (size_t i = 8; i < 10; ++i) {
    auto v = RtpView::Parse(rtp[i]).value();
    EXPECT_EQ(v.sequence(), i == 8 ? 503 : 505) << "the same sequence number, no RTX";
    EXPECT_EQ(v.ssrc(), t->local_track()->ssrc());
    EXPECT_EQ(v.payload_type(), 111) << "the viewer's payload type";
    // The payload is the low byte of the sequence number, 247 for 503 and 249 for 505, so this
    // shows that the ring returned the right packet.
    EXPECT_EQ(v.payload()[0], static_cast<uint8_t>(v.sequence()));
  }
}

TEST_F(PeerConnectionTest, AStoppedLocalTrackIsOfferedInactiveAndItsMidStaysRetired) {
  auto pc = PeerConnection::Create(Config()).value();
  auto t1 = pc->AddTransceiver(Audio("a1")).value();
  auto t2 = pc->AddTransceiver(Audio("a2")).value();
  TestClient client;
  Connect(*pc, client);
  const uint8_t payload[] = {1};
  ASSERT_TRUE(t2->local_track()->Write(Packet(1, payload)));

  ASSERT_TRUE(pc->StopTransceiver("a2"));
  // The stop takes effect at once, before a new offer tells the client about it.
  EXPECT_FALSE(t2->local_track()->Write(Packet(2, payload))) << "a stopped track sends nothing";
  EXPECT_FALSE(pc->StopTransceiver("zz"));
  const auto offer = pc->CreateOffer().value();
  // The "a2" section is the last one, so the text from its mid line to the end holds no lines of
  // "a1".
  const auto a2 = offer.substr(offer.find("a=mid:a2"));
  EXPECT_NE(a2.find("a=inactive"), std::string::npos) << offer;
  EXPECT_EQ(a2.find("a=ssrc:"), std::string::npos) << offer;
  ASSERT_TRUE(pc->SetRemoteAnswer(client.Answer(offer)));
  EXPECT_FALSE(t2->local_track()->Write(Packet(3, payload)));
  EXPECT_TRUE(t1->local_track()->Write(Packet(3, payload)));
  EXPECT_FALSE(pc->AddTransceiver(Audio("a2"))) << "mids are never reused";
}

TEST_F(PeerConnectionTest, TheForwardingPathAllocatesNothingPerPacket) {
  auto config = Config();
  std::atomic<size_t> handled{0};
  std::atomic<size_t> allocations_at_10{0}, allocations_at_100{0};
  config.on_track = [&](const std::shared_ptr<RemoteTrack>& t) {
    t->SetHandler([&](const RtpView&, auto) {
      const size_t n = ++handled;
      // The first ten packets are left out of the measurement because starting a track may
      // allocate. Packets 11 to 100 must then leave the count of the handler's thread unchanged,
      // which also covers whatever else that thread does in the meantime.
      if (n == 10) allocations_at_10 = g_allocations;
      if (n == 100) allocations_at_100 = g_allocations;
    });
  };
  auto pc = PeerConnection::Create(config).value();
  auto transceiver = pc->AddTransceiver(Audio()).value();
  TestClient client({.extmaps = {{1, "", std::string(kAudioMeta), ""}}});
  Connect(*pc, client);

  const uint8_t payload[160] = {};
  for (uint16_t seq = 1; seq <= 100; ++seq) ASSERT_TRUE(client.SendRtp(Packet(seq, payload)));
  ASSERT_TRUE(client.WaitFor([&] { return handled.load() >= 100; }));
  EXPECT_EQ(allocations_at_100.load(), allocations_at_10.load()) << "receive path allocated";

  const auto& track = transceiver->local_track();
  auto packet = Packet(1, payload);
  const uint8_t meta[11] = {};
  ASSERT_TRUE(packet.SetExtension(1, meta));
  ASSERT_TRUE(track->Write(packet));  // the first packet keys libsrtp's stream
  // The count from here on is that of the test thread, which runs Write itself. The 99 writes
  // below reuse one packet and change its sequence number, and a passing ASSERT_TRUE must not
  // allocate either for the counts to match.
  const size_t before = g_allocations;
  for (uint16_t seq = 2; seq <= 100; ++seq) {
    packet.sequence = seq;
    ASSERT_TRUE(track->Write(packet));
  }
  EXPECT_EQ(g_allocations, before) << "send path allocated";
}

}  // namespace
}  // namespace vorlane::rtc
