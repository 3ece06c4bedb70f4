/*
 * Runs a Mux over loopback and checks where connections end up, what silent peers leave in the
 * log, how Close behaves and what happens when bytes meet the deadline. The fixture runs the
 * server's io_context on its own thread, while the test thread uses blocking client sockets. The
 * consumers only store what they receive in got_, under its mutex, and the tests poll for it with
 * eventually. IsFramedSTUN is tested directly.
 */
#include "portmux/portmux.hpp"

#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace vorlane::portmux {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A framed STUN binding request: 2-byte frame length, 20-byte header, `body` bytes.
std::string framedSTUN(size_t body, size_t announced = 0) {
  // announced replaces the length in the prefix without changing how much is sent: framedSTUN(4,
  // 600) claims 600 bytes but is 26 bytes long in all. framedSTUN(0) is 22 bytes with a true
  // length of 20.
  const size_t len = announced ? announced : 20 + body;
  std::string s = bytes({int(len >> 8), int(len & 0xff), 0x00, 0x01, int(body >> 8), int(body & 0xff), 0x21, 0x12,
                         0xA4, 0x42});
  s.append(12, 'T');           // transaction id
  s.append(body, '\x00');      // attributes
  return s;
}

// Filled on the thread that runs io_ and read by the test thread, so both vectors need mu. A
// stored connection keeps its place in the limits until it is erased.
struct Delivered {
  std::mutex mu;
  std::vector<std::pair<std::string, netlimit::Conn>> tls, ice;
};

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
    auto base = std::make_unique<netlimit::Listener>(std::move(acc), 64, 64, log::Logger());
    addr_ = base->Addr();
    Options o;
    // Read here and not in a constructor, so a derived fixture can still change timeout_ in its
    // own.
    o.timeout = timeout_;
    mux_ = Mux::New(
        io_.get_executor(), std::move(base), logger_,
        [this](netlimit::Conn c, std::string pre) {
          std::lock_guard l(got_.mu);
          got_.tls.emplace_back(std::move(pre), std::move(c));
        },
        [this](netlimit::Conn c, std::string pre) {
          std::lock_guard l(got_.mu);
          got_.ice.emplace_back(std::move(pre), std::move(c));
        },
        o);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The order matters: Close needs the running thread to finish its tasks, and the log file is
    // closed only after that thread, whose tasks log to it, has ended.
    asio::co_spawn(io_, mux_->Close(), asio::use_future).get();
    work_.reset();
    io_.stop();
    thread_.join();
    std::fclose(logFile_);
  }

  // The caller must keep the socket: destroying it ends the stream, and the multiplexer would see
  // EOF instead of silence. Empty data makes a silent peer.
  tcp::socket connectAndSend(const std::string& data) {
    tcp::socket s(client_);
    s.connect(addr_);
    if (!data.empty()) asio::write(s, asio::buffer(data));
    return s;
  }
  // Waits (bounded) until pred holds.
  template <typename Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard l(got_.mu);
        // pred runs with got_.mu held and must not lock it again. The lock is dropped before the
        // sleep so that the consumers can deliver.
        if (pred()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string logText() {
    std::fflush(logFile_);
    std::rewind(logFile_);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, logFile_)) out.append(buf, n);
    return out;
  }

  std::chrono::milliseconds timeout_ = 300ms;
  asio::io_context io_, client_;
  // Keeps io_.run() from returning once the accept loop has ended; the Close in TearDown still
  // needs the thread after a test that has already closed the Mux.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{std::in_place,
                                                                                 asio::make_work_guard(io_)};
  FILE* logFile_ = std::tmpfile();
  log::Logger logger_ = log::Logger::ToStream(logFile_, log::Level::Debug, log::Format::Text);
  tcp::endpoint addr_;
  std::shared_ptr<Mux> mux_;
  Delivered got_;
  std::thread thread_;
};

TEST_F(MuxTest, ClassifiesByFirstBytes) {
  const std::string hello = bytes({22, 3, 1, 0, 5}) + "hello";
  auto tlsClient = connectAndSend(hello);
  auto stunClient = connectAndSend(framedSTUN(0) + "after");
  auto bigClient = connectAndSend(framedSTUN(4, 600));
  auto getClient = connectAndSend("GET ");
  // Ends the stream after 4 bytes, so the read up to 10 stops with EOF and does not wait for the
  // 300 ms timeout.
  getClient.shutdown(tcp::socket::shutdown_send);

  ASSERT_TRUE(eventually([&] { return got_.tls.size() == 2 && got_.ice.size() == 2; }));
  std::lock_guard l(got_.mu);
  std::map<std::string, netlimit::Conn*> tlsByPrefix, iceByPrefix;
  for (auto& [p, c] : got_.tls) tlsByPrefix[p] = &c;
  // The key is the frame length: bytes 0 and 20 for the small frame, 2 and 88 for the announced
  // 600.
  for (auto& [p, c] : got_.ice) iceByPrefix[p.substr(0, 2)] = &c;

  // TLS is passed on after its first byte; the consumer reads the rest itself.
  ASSERT_TRUE(tlsByPrefix.contains("\x16"));
  std::string rest(hello.size() - 1, '\0');
  asio::read(tlsByPrefix["\x16"]->socket, asio::buffer(rest));
  EXPECT_EQ("\x16" + rest, hello);

  EXPECT_TRUE(tlsByPrefix.contains("GET ")) << "short first message ending the stream goes to TLS";

  // The whole first frame of 22 bytes was read ahead; what follows is still on the socket.
  auto* stun = iceByPrefix[bytes({0, 20})];
  ASSERT_NE(stun, nullptr);
  std::string after(5, '\0');
  asio::read(stun->socket, asio::buffer(after));
  EXPECT_EQ(after, "after");
  for (auto& [p, c] : got_.ice) {
    if (p.substr(0, 2) == bytes({0, 20})) EXPECT_EQ(p, framedSTUN(0));
    else EXPECT_EQ(p, framedSTUN(4, 600).substr(0, 10)) << "a frame over 514 bytes: only 10 bytes read ahead";
  }
}

TEST_F(MuxTest, SilentPeersAreClosedAndLogged) {
  auto silent = connectAndSend("");
  // Five bytes, the first of them not 22: classification waits for 10, and the socket stays open,
  // so the wait ends by timeout and not by EOF.
  auto partial = connectAndSend(bytes({0x00, 0x20, 0x00, 0x01, 0x00}));
  char byte;
  boost::system::error_code ec1, ec2;
  silent.read_some(asio::buffer(&byte, 1), ec1);  // returns when the multiplexer closes it
  partial.read_some(asio::buffer(&byte, 1), ec2);
  EXPECT_TRUE(ec1 == asio::error::eof || ec1 == asio::error::connection_reset) << ec1.message();
  EXPECT_TRUE(ec2 == asio::error::eof || ec2 == asio::error::connection_reset) << ec2.message();
  ASSERT_TRUE(eventually([&] {
    return logText().find("before its first message was complete") != std::string::npos &&
           logText().find("before sending any data") != std::string::npos;
  })) << logText();
  const std::string log = logText();
  // silent connected first, so its deadline is expected to run out first and its entry is the one
  // at INFO level.
  EXPECT_NE(log.find("level=INFO msg=\"tcp connection closed before sending any data\" remote=127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("bytes=0 after="), std::string::npos);
  EXPECT_NE(log.find("bytes=5 after="), std::string::npos);
  EXPECT_NE(log.find("err=\"i/o timeout\""), std::string::npos);
  // The second silent peer from the same address within a minute is logged at debug level only.
  EXPECT_NE(log.find("level=DEBUG msg=\"tcp connection closed before"), std::string::npos) << log;
  std::lock_guard l(got_.mu);
  EXPECT_TRUE(got_.tls.empty() && got_.ice.empty());
}

TEST_F(MuxTest, CloseEndsClassificationAndAccepting) {
  // One byte that is not 22 leaves the connection waiting for 10. The 50 ms pause is well under
  // the 300 ms timeout, so Close should find it still being read.
  auto waiting = connectAndSend("\x01");
  std::this_thread::sleep_for(50ms);  // let it reach classification
  ASSERT_TRUE(asio::co_spawn(io_, mux_->Close(), asio::use_future).get());
  char byte;
  boost::system::error_code ec;
  waiting.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the connection in classification was closed";
  tcp::socket late(client_);
  late.connect(addr_, ec);
  EXPECT_TRUE(ec) << "the listener is closed";
  // No task is left by now, so this call has nothing to wait for.
  EXPECT_TRUE(asio::co_spawn(io_, mux_->Close(), asio::use_future).get()) << "a second Close succeeds too";
  EXPECT_EQ(logText().find("before sending any data"), std::string::npos) << "closing is not logged as silence";
}

class TinyTimeoutMuxTest : public MuxTest {
 protected:
  // Runs before SetUp, which copies the value into the Mux options.
  TinyTimeoutMuxTest() { timeout_ = 1ms; }
};

// First bytes that arrive right at the deadline: the deadline's handler may run
// after the classification ended and its connection was handed over, and must
// not touch either (AddressSanitizer reports it when it does).
TEST_F(TinyTimeoutMuxTest, FirstBytesAtTheDeadline) {
  size_t delivered = 0;
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 30; ++i) {
      clients.push_back(connectAndSend(""));
      // The pauses grow from 0 to 1450 microseconds in steps of 50, so first bytes fall on both
      // sides of the 1 ms deadline.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 40)));
      boost::system::error_code ignored;
      // The multiplexer may have closed the connection already, so a failed write is acceptable.
      asio::write(clients.back(), asio::buffer(bytes({22})), ignored);
    }
    std::this_thread::sleep_for(20ms);
    // Up to 30 connections per batch stay open in got_; kept over three batches they could reach
    // the limit of 64, and later ones would be refused.
    std::lock_guard l(got_.mu);
    delivered += got_.tls.size();
    got_.tls.clear();  // gives the connections' places back
  }
  EXPECT_GT(delivered, 0u);
  // The multiplexer still classifies after all that (a few tries: on a busy
  // machine even a prompt first byte can miss a 1 ms deadline).
  bool classified = false;
  for (int attempt = 0; attempt < 50 && !classified; ++attempt) {
    auto client = connectAndSend(bytes({22, 3, 1}));
    classified = eventually([&] { return !got_.tls.empty(); }, 50ms);
  }
  EXPECT_TRUE(classified);
}

TEST(FramedSTUN, Test) {
  EXPECT_TRUE(IsFramedSTUN(std::span(reinterpret_cast<const uint8_t*>(framedSTUN(0).data()), 10)));
  // Each case from here spoils one field: a length of 19, one under the STUN header; a set top bit
  // in the message type; a wrong last cookie byte.
  std::string shortLen = framedSTUN(0);
  shortLen[1] = 19;
  EXPECT_FALSE(IsFramedSTUN(std::span(reinterpret_cast<const uint8_t*>(shortLen.data()), 10)));
  std::string topBits = framedSTUN(0);
  topBits[2] = '\x40';
  EXPECT_FALSE(IsFramedSTUN(std::span(reinterpret_cast<const uint8_t*>(topBits.data()), 10)));
  std::string cookie = framedSTUN(0);
  cookie[9] = 0x43;
  EXPECT_FALSE(IsFramedSTUN(std::span(reinterpret_cast<const uint8_t*>(cookie.data()), 10)));
}

}  // namespace
}  // namespace vorlane::portmux
