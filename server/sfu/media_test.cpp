// Voice through a real engine on 127.0.0.1: two minimal WebRTC clients (the
// peer connection's own test client) connect over UDP or ICE-TCP on loopback,
// one talks and the other hears it through the forwarding path.
#include <chrono>
#include <list>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "log/capture.hpp"

// The client header expects the ICE unit to be included before it.
#include "vorlane/rtc/ice.hpp"
// clang-format off
#include "../../rtc/src/peer_test_client.hpp"
// clang-format on
#include "sfu/engine.hpp"
#include "sfu/testutil.hpp"
#include "vorlane/proto/audiometa.hpp"

namespace vorlane::sfu {
namespace {

using namespace std::chrono_literals;
using rtc::testing::TestClient;

constexpr std::uint16_t ClientMetaID = 4;  // the id the clients' answers give the extension

// What one session's client was told.
struct States {
  std::mutex mu;
  std::vector<PeerState> seen;
  std::string offer;  // the latest
  bool has(PeerState s) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
};

// A free TCP port on 127.0.0.1 for the engine's own ICE-TCP listener.
std::uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

using testing::eventually;

// How clients reach the engine: UDP, ICE-TCP on the engine's own listener, or
// ICE-TCP handed over by the shared port's multiplexer.
enum class Path { UDP, TCP, SharedTCP };

// Stands in for the port multiplexer: accepts on 127.0.0.1, reads the first
// two bytes of each connection (as the multiplexer does to tell ICE from
// TLS) and hands the connection over with them.
class SharedPort final : public StreamListener {
 public:
  explicit SharedPort(boost::asio::any_io_executor ex)
      : acceptor_(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  void OnConnection(Accept accept) override {
    accept_ = std::move(accept);
    acceptNext();
  }
  std::string Addr() const override { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  void Close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
      auto head = std::make_shared<std::array<char, 2>>();
      boost::asio::async_read(*s, boost::asio::buffer(*head), [this, s, head](boost::system::error_code e, std::size_t) {
        if (!e) accept_(std::move(*s), std::string(head->data(), head->size()));
      });
      acceptNext();
    });
  }
  boost::asio::ip::tcp::acceptor acceptor_;
  Accept accept_;
};

class Media : public ::testing::TestWithParam<Path> {
 protected:
  rtc::Transport transport() const { return GetParam() == Path::UDP ? rtc::Transport::kUdp : rtc::Transport::kTcp; }

  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    EngineConfig c;
    c.ListenIP = "127.0.0.1";
    c.TCPPort = GetParam() == Path::TCP ? freePort() : 0;
    if (GetParam() == Path::SharedTCP) {
      shared_ = std::make_shared<SharedPort>(io_.get_executor());
      c.TCPListener = shared_;
    }
    c.Executor = io_.get_executor();
    c.Logger = log_.logger();
    auto e = New(std::move(c));
    ASSERT_TRUE(e) << e.error().text();
    engine_ = *e;
  }
  void TearDown() override {
    for (auto& c : clients_) c.Stop();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
    if (shared_) boost::asio::post(io_, [s = shared_] { s->Close(); });
    work_.reset();
    thread_.join();
  }
  std::string logText() const { return log_.text(); }

  // A connected client of session sid.
  std::pair<std::shared_ptr<PeerAPI>, TestClient*> join(SessionID sid) {
    auto& states = states_.emplace_back();
    auto peer = engine_->NewPeer(
        sid,
        [&states](std::string_view, const SignalRecord& r) {
          std::lock_guard lock(states.mu);
          states.offer = std::get<proto::SDP>(r).Description;
        },
        [&states](SessionID, PeerState s) {
          std::lock_guard lock(states.mu);
          states.seen.push_back(s);
        });
    EXPECT_TRUE(peer);
    if (!peer) return {};
    rtc::testing::TestClientOptions o;
    o.transport = transport();
    o.extmaps = {{ClientMetaID, "", std::string(proto::AudioMetaURI), ""}};
    auto& client = clients_.emplace_back(o);
    std::string offer;
    {
      std::lock_guard lock(states.mu);
      offer = states.offer;
    }
    const auto answer = client.Answer(offer);
    EXPECT_TRUE((*peer)->HandleAnswer({"answer", answer}));
    client.Start();
    EXPECT_TRUE(client.WaitConnected());
    EXPECT_TRUE(eventually([&] { return states.has(PeerState::Connected); }));
    return {*peer, &client};
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  log::Capture log_;
  std::list<States> states_;
  std::list<TestClient> clients_;
  std::shared_ptr<SharedPort> shared_;
  std::shared_ptr<Engine> engine_;
};

TEST_P(Media, TalkerIsHeardWithSpeakerExtension) {
  auto [talkerPeer, talker] = join(1);
  auto [listenerPeer, listener] = join(2);
  ASSERT_TRUE(talker && listener);
  engine_->SetRoutes(1, {.Channel = {2}});

  std::array<std::uint8_t, 50> payload{};
  const std::array<std::uint8_t, 2> meta{0x02, 0};
  constexpr int N = 10;
  for (int i = 0; i < N; ++i) {
    rtc::RtpPacket p;
    p.payload_type = 111;
    p.sequence = static_cast<std::uint16_t>(1000 + i);
    p.timestamp = 96000u + 960u * static_cast<std::uint32_t>(i);
    p.payload = payload;
    ASSERT_TRUE(p.SetExtension(ClientMetaID, meta));
    ASSERT_TRUE(talker->SendRtp(p));
  }
  ASSERT_TRUE(listener->WaitRtp(N));
  const auto got = listener->rtp();
  std::optional<std::uint16_t> prevSeq;
  for (int i = 0; i < N; ++i) {
    auto view = rtc::RtpView::Parse(got[i]);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->marker());  // from the talk flag
    EXPECT_EQ(view->payload().size(), payload.size());
    const auto ext = view->Extension(ClientMetaID);
    ASSERT_TRUE(ext);
    const std::uint16_t seq = static_cast<std::uint16_t>(1000 + i);
    const std::uint32_t ts = 96000u + 960u * static_cast<std::uint32_t>(i);
    const std::vector<std::uint8_t> want = {0x02, 0, 0, 0, 1, std::uint8_t(seq >> 8), std::uint8_t(seq),
                                            std::uint8_t(ts >> 24), std::uint8_t(ts >> 16), std::uint8_t(ts >> 8),
                                            std::uint8_t(ts)};
    EXPECT_EQ(std::vector<std::uint8_t>(ext->begin(), ext->end()), want);
    if (prevSeq) {
      EXPECT_EQ(view->sequence(), static_cast<std::uint16_t>(*prevSeq + 1));
    }
    prevSeq = view->sequence();
  }
  EXPECT_TRUE(eventually([&] { return talkerPeer->Stats().PacketsUp == N; }));
  EXPECT_TRUE(talkerPeer->Stats().LastAudio.has_value());
  EXPECT_EQ(listenerPeer->Stats().PacketsDown, static_cast<std::uint64_t>(N));
  EXPECT_EQ(listenerPeer->Stats().State, PeerState::Connected);

  const auto log = logText();
  const bool tcp = transport() == rtc::Transport::kTcp;
  EXPECT_NE(log.find(tcp ? "transport=tcp" : "transport=udp"), std::string::npos) << log;
  EXPECT_EQ(log.find("downstream is queued") != std::string::npos, tcp) << log;

  // A deaf listener hears nothing more, while the talker is still counted.
  engine_->SetDeaf(2, true);
  rtc::RtpPacket p;
  p.payload_type = 111;
  p.sequence = 1000 + N;
  p.payload = payload;
  ASSERT_TRUE(talker->SendRtp(p));
  EXPECT_TRUE(eventually([&] { return talkerPeer->Stats().PacketsUp == N + 1; }));
  std::this_thread::sleep_for(200ms);  // time enough for a forwarded copy to cross loopback
  EXPECT_EQ(listener->rtp().size(), static_cast<std::size_t>(N));

  // A restart replaces the connection without reporting the old one's end.
  ASSERT_TRUE(talkerPeer->Restart());
  std::this_thread::sleep_for(100ms);
  auto& talkerStates = states_.front();
  std::lock_guard lock(talkerStates.mu);
  EXPECT_EQ(talkerStates.seen, (std::vector<PeerState>{PeerState::Connecting, PeerState::Connected}));
}

INSTANTIATE_TEST_SUITE_P(Paths, Media, ::testing::Values(Path::UDP, Path::TCP, Path::SharedTCP),
                         [](const auto& info) {
                           switch (info.param) {
                             case Path::UDP: return std::string("udp");
                             case Path::TCP: return std::string("tcp");
                             case Path::SharedTCP: return std::string("shared_tcp");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace vorlane::sfu
