/*
 * Exercises TcpMux over real loopback sockets. The fixture runs the mux's io_context on a thread
 * of its own, while the test body plays the remote peer with a blocking TcpClient and sees what
 * the mux delivers through a RecordingSink registered under a ufrag. A test usually sends a framed
 * binding request, takes the link from the first recorded event and then sends both ways over it.
 * Tests that need other options stop the fixture, change them, re-arm the context and start again.
 * Results that appear on the mux's thread are awaited with a time limit, not read at once.
 */
#include "vorlane/rtc/tcp_mux.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vorlane::rtc {
namespace {

using namespace vorlane::rtc::testing;
namespace asio = boost::asio;
using boost::asio::ip::make_address;

// Prefixes the packet with its length as two bytes, high byte first: the 14-byte kRtpPacket
// becomes 00 0E plus its data, 16 bytes in all. An empty packet gives just 00 00. Sizes above
// 65535 do not fit the prefix.
std::vector<uint8_t> Framed(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(packet.size() >> 8), static_cast<uint8_t>(packet.size())};
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// A blocking IPv4 loopback TCP client with time-outs on every wait.
class TcpClient {
 public:
  explicit TcpClient(const Endpoint& server, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the receive window is negotiated during the TCP handshake. A
    // small buffer lets a test stall the sender early.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(server.address.to_v4().to_uint());
    // The outcome is stored rather than asserted, since one test expects the connection to be
    // refused.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    // The kernel picked this port during connect; tests compare the address with the link's remote
    // endpoint.
    local_ = {boost::asio::ip::address_v4(ntohl(me.sin_addr.s_addr)), ntohs(me.sin_port)};
  }
  ~TcpClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  const Endpoint& local() const { return local_; }

  void Write(std::span<const uint8_t> bytes) const {
    // The blocking socket takes the whole buffer or fails. MSG_NOSIGNAL turns a write to a closed
    // connection into a test failure instead of a SIGPIPE that would end the process.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void WriteFrame(std::span<const uint8_t> packet) const { Write(Framed(packet)); }

  // Reads exactly n bytes; nullopt on time-out or end of stream.
  std::optional<std::vector<uint8_t>> ReadExactly(size_t n) const {
    std::vector<uint8_t> out(n);
    // Loops because recv may return any part of what was asked for. The time limit applies to each
    // wait, not to the whole read, and n = 0 returns an empty vector without touching the socket.
    for (size_t got = 0; got < n;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return std::nullopt;
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  }
  std::optional<std::vector<uint8_t>> ReadFrame() const {
    auto header = ReadExactly(2);
    if (!header) return std::nullopt;
    // The header is big-endian: bytes 03 E8 give 3 * 256 + 232 = 1000 bytes to read.
    return ReadExactly((size_t{(*header)[0]} << 8) | (*header)[1]);
  }

  // True when the server closes the connection (end of stream or reset) within the wait.
  bool WaitClosed() const {
    // Data still in flight is read and thrown away, so that the end of the stream behind it can be
    // seen. Each chunk restarts the time limit.
    uint8_t buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
      const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  Endpoint local_;
};

class TcpMuxTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  void Start() {
    mux_ = std::make_unique<TcpMux>(ctx_.get_executor(), options_);
    // Port 0 lets the kernel choose a free port; the endpoint returned by Listen holds the real
    // one, which clients connect to.
    auto bound = mux_->Listen({make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    server_ = *bound;
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // The order matters: Close ends the mux's work, releasing the guard lets run() return, and the
  // mux is destroyed only after the join, when no handler can be running. The checks make a second
  // call harmless, which TearDown relies on after a test has stopped the fixture itself.
  void Stop() {
    if (mux_) mux_->Close();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    mux_.reset();
  }

  // Waits (briefly, in small steps) until the mux has no open connection.
  bool WaitNoConnections() {
    // 500 steps of 10 ms give about 5 seconds. Polling is needed because the client can see the
    // end of the stream before the mux has updated its count.
    for (int i = 0; i < 500; ++i) {
      if (mux_->stats().connections == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  asio::io_context ctx_;
  // Keeps run() from returning while the mux is idle. It is optional so that Stop can release it
  // and a restarting test can put a new one in place.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ctx_.get_executor()};
  std::thread thread_;
  // Read when Start builds the mux, so a change takes effect only through Stop and Start.
  TcpMuxOptions options_;
  std::unique_ptr<TcpMux> mux_;
  Endpoint server_;
};

TEST_F(TcpMuxTest, FramesReachTheAttachedSinkHoweverTheyAreCut) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  TcpClient client(server_);
  ASSERT_TRUE(client.connected());

  std::vector<uint8_t> stream = Framed(BindingRequest("ufragA:x", "pw"));
  for (const auto& part : {Framed(kDtlsRecord), Framed({}), Framed(kRtpPacket)}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  // Three-byte pieces split both length prefixes and payloads, so the mux has to reassemble frames
  // across reads. The last piece may be shorter.
  for (size_t i = 0; i < stream.size(); i += 3) {
    client.Write(std::span(stream).subspan(i, std::min<size_t>(3, stream.size() - i)));
  }
  auto path = sink->Wait(1);
  ASSERT_TRUE(path && path->new_path && path->attached);
  EXPECT_EQ(path->link->transport(), Transport::kTcp);
  EXPECT_EQ(path->link->local(), server_);
  EXPECT_EQ(path->link->remote(), client.local());
  ASSERT_TRUE(sink->Wait(3).has_value());
  auto ev = sink->events();
  EXPECT_EQ(ev[1].kind, PacketKind::kDtls);
  EXPECT_EQ(ev[1].data, kDtlsRecord);
  EXPECT_EQ(ev[2].kind, PacketKind::kRtp) << "the empty frame in between is skipped";
  EXPECT_EQ(ev[2].data, kRtpPacket);
  // Media arrives on the very link object that was offered as the new path.
  EXPECT_EQ(ev[2].raw, path->link.get());

  ASSERT_TRUE(path->link->Send(kRtpPacket));
  ASSERT_TRUE(path->link->Send(kDtlsRecord));
  EXPECT_EQ(client.ReadFrame(), kRtpPacket);
  EXPECT_EQ(client.ReadFrame(), kDtlsRecord);
  EXPECT_FALSE(path->link->Send(std::vector<uint8_t>(70000))) << "a frame holds at most 65535 bytes";

  path->link->Close();
  EXPECT_FALSE(path->link->Send(kRtpPacket));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitNoConnections());
  EXPECT_EQ(mux_->stats().accepted, 1u);
}

TEST_F(TcpMuxTest, HandedOverConnectionKeepsItsFirstBytes) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());

  // Stand in for the port multiplexer: accept on another context and read the first 10 bytes.
  asio::io_context other;
  // The blocking accept below needs no running context, so the other io_context is never run.
  asio::ip::tcp::acceptor acceptor(other, {make_address("127.0.0.1"), 0});
  const Endpoint shared{make_address("127.0.0.1"), acceptor.local_endpoint().port()};
  TcpClient client(shared);
  ASSERT_TRUE(client.connected());
  const auto request = BindingRequest("ufragA:x", "pw");
  // Both frames are sent before accept; the kernel completes the handshake from the listen backlog
  // and holds the data.
  client.WriteFrame(request);
  client.WriteFrame(kRtpPacket);
  auto accepted = acceptor.accept();
  // Ten bytes are the 2-byte length and the first 8 bytes of the request, so the mux must join
  // them with what is still in the socket.
  std::vector<uint8_t> first(10);
  asio::read(accepted, asio::buffer(first));

  mux_->Handoff(std::move(accepted), first);
  auto path = sink->Wait(1);
  ASSERT_TRUE(path && path->attached);
  EXPECT_EQ(path->data, request);
  // The link reports the address the client connected to, not the mux's own listener.
  EXPECT_EQ(path->link->local(), shared);
  auto media = sink->Wait(2);
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->data, kRtpPacket);
  ASSERT_TRUE(path->link->Send(kDtlsRecord));
  EXPECT_EQ(client.ReadFrame(), kDtlsRecord);
}

TEST_F(TcpMuxTest, ConnectionsWithoutABindingRequestAreClosed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> first_bytes;
  };
  const Case cases[] = {
      {"silent", {}},
      {"DTLS first", Framed(kDtlsRecord)},
      {"empty frame first", Framed({})},
      {"STUN indication first", [] {
         // Names a registered ufrag and has a valid form, but its class is not a request.
         stun::Builder b(stun::Class::kIndication, stun::kBindingMethod, stun::NewTransactionId());
         b.AddUsername("ufragA:x").AddFingerprint();
         return Framed(b.bytes());
       }()},
      {"half a request", [] {
         auto framed = Framed(BindingRequest("ufragA:x", "pw"));
         // Leaves the 2-byte length and 10 bytes of the request, so the announced frame never
         // completes.
         framed.resize(12);
         return framed;
       }()},
      {"TLS", {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00}},
  };
  Stop();
  options_.first_stun_timeout = 100ms;
  // Once run() has returned, the context stays stopped and a new run() would return at once;
  // restart clears that state.
  ctx_.restart();
  work_.emplace(ctx_.get_executor());
  Start();
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  uint64_t closed = 0;
  for (const auto& c : cases) {
    TcpClient client(server_);
    ASSERT_TRUE(client.connected()) << c.name;
    if (!c.first_bytes.empty()) client.Write(c.first_bytes);
    EXPECT_TRUE(client.WaitClosed()) << c.name;
    EXPECT_TRUE(WaitNoConnections()) << c.name;
    // The counter adds up over the cases, so the first expects 1 and the sixth 6.
    EXPECT_EQ(mux_->stats().closed_no_stun, ++closed) << c.name;
  }
  EXPECT_EQ(sink->count(), 0u);
}

TEST_F(TcpMuxTest, UnattachedConnectionsAreClosedAfterTheUnknownUserTimeout) {
  Stop();
  options_.first_stun_timeout = 100ms;
  options_.unknown_user_timeout = 200ms;
  ctx_.restart();
  work_.emplace(ctx_.get_executor());
  Start();
  // This sink records the offered links but never attaches, so its connection stays without an
  // owner.
  auto refusing = std::make_shared<RecordingSink>(/*attach=*/false);
  ASSERT_TRUE(mux_->Register("refuses", refusing).has_value());

  TcpClient unknown(server_);
  unknown.WriteFrame(BindingRequest("nobody:x", "pw"));
  TcpClient refused(server_);
  refused.WriteFrame(BindingRequest("refuses:x", "pw"));
  refused.WriteFrame(kRtpPacket);                           // dropped: nobody owns the connection
  refused.WriteFrame(BindingRequest("refuses:x", "pw"));    // offered again
  ASSERT_TRUE(refusing->Wait(2).has_value());
  // The second event is again a new path, which shows that the RTP packet in between never reached
  // the sink.
  EXPECT_TRUE(refusing->events()[1].new_path);

  EXPECT_TRUE(unknown.WaitClosed());
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(WaitNoConnections());
  const auto st = mux_->stats();
  EXPECT_EQ(st.closed_unattached, 2u);
  // Both clients sent a binding request in time, so only the unattached counter moves.
  EXPECT_EQ(st.closed_no_stun, 0u);
  EXPECT_EQ(refusing->count(), 2u);
}

TEST_F(TcpMuxTest, FullWriteBufferDropsWholePackets) {
  Stop();
  options_.write_buffer_bytes = 64 * 1024;
  options_.max_queue_delay = std::chrono::hours(1);  // the byte bound alone
  ctx_.restart();
  work_.emplace(ctx_.get_executor());
  Start();
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  TcpClient client(server_, /*rcvbuf=*/4096);
  client.WriteFrame(BindingRequest("ufragA:x", "pw"));
  auto path = sink->Wait(1);
  ASSERT_TRUE(path && path->attached);

  // The client reads nothing, so the kernel buffers fill and then ours.
  std::vector<uint32_t> sent;
  size_t dropped = 0;
  std::vector<uint8_t> packet(1000, 0x80);
  // The upper bound ends the loop if Send never refuses. Accepted numbers are recorded one by one
  // because the queue may drain a little between refusals, leaving gaps in the sequence.
  for (uint32_t seq = 0; seq < 200000 && dropped < 100; ++seq) {
    std::memcpy(packet.data(), &seq, sizeof(seq));
    if (path->link->Send(packet)) {
      sent.push_back(seq);
    } else {
      ++dropped;
    }
  }
  ASSERT_EQ(dropped, 100u) << "the write buffer never filled";
  EXPECT_EQ(mux_->stats().write_dropped, 100u);

  // Everything accepted arrives, in order and whole; the connection stays open.
  for (uint32_t want : sent) {
    auto frame = client.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->size(), packet.size());
    uint32_t seq;
    std::memcpy(&seq, frame->data(), sizeof(seq));
    ASSERT_EQ(seq, want);
  }
  // Reading has emptied the queue, so the link accepts packets again.
  EXPECT_TRUE(path->link->Send(kRtpPacket));
  EXPECT_EQ(client.ReadFrame(), kRtpPacket);
}

TEST_F(TcpMuxTest, PacketsThatWaitTooLongAreDroppedInsteadOfDelayed) {
  Stop();
  options_.max_queue_delay = 150ms;
  ctx_.restart();
  work_.emplace(ctx_.get_executor());
  Start();
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  TcpClient client(server_, /*rcvbuf=*/4096);
  client.WriteFrame(BindingRequest("ufragA:x", "pw"));
  auto path = sink->Wait(1);
  ASSERT_TRUE(path && path->attached);

  // A receiver that reads nothing while 2000 voice-sized packets are sent:
  // far less than the write buffer holds, far more than the kernel takes.
  std::vector<uint8_t> packet(200, 0x80);
  for (uint32_t seq = 0; seq < 2000; ++seq) {
    std::memcpy(packet.data(), &seq, sizeof(seq));
    // 2000 packets of 200 bytes are 400000 bytes, and each must be accepted: here packets are lost
    // through age, not through a refused Send.
    ASSERT_TRUE(path->link->Send(packet));
  }
  // Twice the 150 ms limit, so whatever is still queued is too old by the time the marker is sent.
  std::this_thread::sleep_for(300ms);
  // The receiver reads again: what waited in our queue is gone, and a fresh
  // packet arrives right behind what the kernels already held.
  uint32_t marker = 999999;
  // The marker lies outside the sequence 0 to 1999, so it cannot be mistaken for a stale packet.
  std::memcpy(packet.data(), &marker, sizeof(marker));
  ASSERT_TRUE(path->link->Send(packet));
  size_t before_marker = 0;
  for (;;) {
    auto frame = client.ReadFrame();
    ASSERT_TRUE(frame.has_value()) << "the fresh packet never came";
    uint32_t seq;
    std::memcpy(&seq, frame->data(), sizeof(seq));
    if (seq == marker) break;
    ++before_marker;
  }
  EXPECT_LT(before_marker, 2000u / 2) << "most of the stale queue was dropped";
  // Each of the 2000 packets either arrived before the marker or was counted as dropped: 300
  // arrivals would mean 1700 drops.
  EXPECT_EQ(mux_->stats().write_dropped, 2000u - before_marker);
}

TEST_F(TcpMuxTest, CloseEndsListenersAndConnections) {
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(mux_->Register("ufragA", sink).has_value());
  TcpClient client(server_);
  client.WriteFrame(BindingRequest("ufragA:x", "pw"));
  auto path = sink->Wait(1);
  ASSERT_TRUE(path && path->attached);

  mux_->Close();
  // Closing twice must be harmless; TearDown closes once more.
  mux_->Close();
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_FALSE(path->link->Send(kRtpPacket));
  EXPECT_FALSE(mux_->Register("ufragB", sink).has_value());
  EXPECT_FALSE(mux_->Listen({make_address("127.0.0.1"), 0}).has_value());
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    // Each try uses a temporary client that is closed at the end of the statement. Retrying allows
    // for a listener that is not gone the moment Close returns.
    refused = !TcpClient(server_).connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "the listener is closed";
}

}  // namespace
}  // namespace vorlane::rtc
