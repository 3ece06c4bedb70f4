// The TLS stream between two of its own ends over loopback TCP: data both ways
// through small socket buffers, the sniffed bytes that start a handshake, how the
// end of a session reads, cancellation, and the record a gathered write makes.
#include "httpd/tls_stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "httpd/test_tls.hpp"

namespace vorlane::httpd::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Role = asio::ssl::stream_base;

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

std::string bytePattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

// Two connected loopback sockets, one end the server of the test certificate,
// the other a client that trusts anything.
class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() : cert_(test::makeCert()), clientContext_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_num_tickets(cert_.serverContext, 0);
    SSL_CTX_set_verify(clientContext_, SSL_VERIFY_NONE, nullptr);
    connect();
  }
  ~TlsStreamTest() override {
    SSL_CTX_free(clientContext_);
    test::freeCert(cert_);
  }

  // A fresh pair of connected sockets.
  void connect() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    clientSocket_ = tcp::socket(io_);
    clientSocket_.connect(acceptor.local_endpoint());
    serverSocket_ = acceptor.accept();
  }

  // 8 KiB socket buffers at both ends, so that large writes wait for the peer.
  void shrinkBuffers() {
    const int size = 8192;
    for (tcp::socket* s : {&serverSocket_, &clientSocket_}) {
      ::setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
      ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
  }

  TlsStream serverStream() { return TlsStream(std::move(serverSocket_), cert_.serverContext); }
  TlsStream clientStream() { return TlsStream(std::move(clientSocket_), clientContext_); }

  // Both handshakes, concurrently; true when both succeeded.
  bool handshake(TlsStream& server, TlsStream& client) {
    error_code serverError = asio::error::would_block;
    error_code clientError = asio::error::would_block;
    server.async_handshake(Role::server, [&](error_code ec) { serverError = ec; });
    client.async_handshake(Role::client, [&](error_code ec) { clientError = ec; });
    run();
    EXPECT_FALSE(serverError) << serverError.message();
    EXPECT_FALSE(clientError) << clientError.message();
    return !serverError && !clientError;
  }

  // Starts a one-byte read whose result lands in `result`.
  static void readOneByte(TlsStream& stream, std::optional<error_code>& result) {
    static char byte;
    stream.async_read_some(asio::buffer(&byte, 1), [&result](error_code ec, size_t) { result = ec; });
  }

  // Runs until no work is left; a generous bound keeps a broken stream from
  // hanging the suite.
  void run() {
    io_.restart();
    io_.run_for(std::chrono::seconds(30));
  }
  template <typename Done>
  void runUntil(Done done) {
    io_.restart();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < bound) io_.run_one_for(std::chrono::seconds(1));
  }

  asio::io_context io_;
  test::TestCert cert_;
  SSL_CTX* clientContext_;
  tcp::socket clientSocket_{io_};
  tcp::socket serverSocket_{io_};
};

// Sends `data` in pieces of the given sizes (cycled), as one gathered write per
// round, while the other direction is read at the same time.
asio::awaitable<error_code> sendInPieces(TlsStream& stream, const std::string& data,
                                         std::vector<size_t> sizes) {
  size_t at = 0;
  size_t piece = 0;
  while (at < data.size()) {
    std::vector<asio::const_buffer> buffers;
    for (int i = 0; i < 8 && at < data.size(); ++i) {
      const size_t n = std::min(sizes[piece++ % sizes.size()], data.size() - at);
      buffers.push_back(asio::buffer(data.data() + at, n));
      at += n;
    }
    auto [ec, n] = co_await asio::async_write(stream, buffers, tupled);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

asio::awaitable<error_code> receiveAll(TlsStream& stream, std::string& into, size_t size) {
  into.resize(size);
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(into), tupled);
  into.resize(n);
  co_return ec;
}

TEST_F(TlsStreamTest, LargeDataBothWaysAtOnceThroughSmallSocketBuffers) {
  shrinkBuffers();
  TlsStream server = serverStream();
  TlsStream client = clientStream();
  ASSERT_TRUE(handshake(server, client));

  // Each end writes and reads at the same time, neither reading until its own
  // write is under way: with 8 KiB socket buffers both writes wait for the
  // socket again and again, and partial records have to be finished first.
  const std::string up = bytePattern(150000, 1);
  const std::string down = bytePattern(100000, 2);
  std::string gotUp, gotDown;
  std::vector<std::optional<error_code>> results(4);
  auto record = [&](size_t i) {
    return [&results, i](std::exception_ptr e, error_code ec) {
      EXPECT_FALSE(e);
      results[i] = ec;
    };
  };
  // Small pieces as a WebSocket writes them (frame header, payload), large
  // ones, and one beyond a record.
  asio::co_spawn(io_, sendInPieces(client, up, {2, 125, 4, 16000, 1, 70000, 3, 900}), record(0));
  asio::co_spawn(io_, sendInPieces(server, down, {100000}), record(1));
  asio::co_spawn(io_, receiveAll(server, gotUp, up.size()), record(2));
  asio::co_spawn(io_, receiveAll(client, gotDown, down.size()), record(3));
  run();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << "operation " << i << " did not finish";
    EXPECT_FALSE(*results[i]) << "operation " << i << ": " << results[i]->message();
  }
  EXPECT_TRUE(gotUp == up) << "client to server: " << gotUp.size() << " bytes, content differs";
  EXPECT_TRUE(gotDown == down) << "server to client: " << gotDown.size() << " bytes, content differs";
}

TEST_F(TlsStreamTest, BytesTakenOffTheSocketBeforeStartTheHandshake) {
  TlsStream client = clientStream();
  error_code clientError = asio::error::would_block;
  client.async_handshake(Role::client, [&](error_code ec) { clientError = ec; });
  // The protocol sniffer takes the first bytes of the ClientHello off the socket.
  std::string sniffed(3, '\0');
  bool sniffDone = false;
  asio::async_read(serverSocket_, asio::buffer(sniffed), [&](error_code ec, size_t) {
    EXPECT_FALSE(ec) << ec.message();
    sniffDone = true;
  });
  runUntil([&] { return sniffDone; });
  ASSERT_EQ(sniffed[0], 0x16) << "a TLS handshake record comes first";

  TlsStream server = serverStream();
  error_code serverError = asio::error::would_block;
  size_t used = 0;
  server.async_handshake(Role::server, asio::buffer(sniffed), [&](error_code ec, size_t n) {
    serverError = ec;
    used = n;
  });
  run();
  ASSERT_FALSE(serverError) << serverError.message();
  ASSERT_FALSE(clientError) << clientError.message();
  EXPECT_EQ(used, sniffed.size());

  std::string got(5, '\0');
  asio::async_write(client, asio::buffer("hello", 5), [](error_code ec, size_t) { EXPECT_FALSE(ec); });
  asio::async_read(server, asio::buffer(got), [](error_code ec, size_t) { EXPECT_FALSE(ec); });
  run();
  EXPECT_EQ(got, "hello");
}

TEST_F(TlsStreamTest, TheEndOfASessionReadsAsCloseAlertOrTruncation) {
  struct Case {
    const char* name;
    bool alert;  // the client sends its close alert before closing
    error_code expected;
  };
  const Case cases[] = {
      {"close alert", true, asio::error::eof},
      {"connection cut", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    TlsStream server = serverStream();
    TlsStream client = clientStream();
    ASSERT_TRUE(handshake(server, client));

    std::optional<error_code> readError;
    readOneByte(server, readError);
    if (c.alert) {
      // Not waiting for the server's answer, as the server itself does.
      SSL_set_shutdown(client.native_handle(), SSL_RECEIVED_SHUTDOWN);
      client.async_shutdown([&](error_code ec) {
        EXPECT_FALSE(ec) << ec.message();
        client.next_layer().close();
      });
    } else {
      client.next_layer().close();
    }
    run();
    ASSERT_TRUE(readError.has_value());
    EXPECT_EQ(*readError, c.expected) << readError->message();
  }
}

TEST_F(TlsStreamTest, ShutdownWaitsForThePeersCloseAlert) {
  TlsStream server = serverStream();
  TlsStream client = clientStream();
  ASSERT_TRUE(handshake(server, client));
  // Both ends close at once, each sending its alert and reading the other's.
  std::optional<error_code> serverDone, clientDone;
  server.async_shutdown([&](error_code ec) { serverDone = ec; });
  client.async_shutdown([&](error_code ec) { clientDone = ec; });
  run();
  ASSERT_TRUE(serverDone && clientDone);
  EXPECT_FALSE(*serverDone) << serverDone->message();
  EXPECT_FALSE(*clientDone) << clientDone->message();
  EXPECT_EQ(SSL_get_shutdown(server.native_handle()), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

TEST_F(TlsStreamTest, CancelAndCloseEndWaitingOperations) {
  shrinkBuffers();
  TlsStream server = serverStream();
  TlsStream client = clientStream();
  ASSERT_TRUE(handshake(server, client));

  // Cancelling a read that waits for data ends it; the session stays usable.
  std::optional<error_code> readError;
  readOneByte(server, readError);
  asio::post(io_, [&] { server.next_layer().cancel(); });
  run();
  ASSERT_TRUE(readError.has_value());
  EXPECT_EQ(*readError, asio::error::operation_aborted);

  std::string got(2, '\0');
  asio::async_write(client, asio::buffer("ok", 2), [](error_code ec, size_t) { EXPECT_FALSE(ec); });
  asio::async_read(server, asio::buffer(got), [](error_code ec, size_t) { EXPECT_FALSE(ec); });
  run();
  EXPECT_EQ(got, "ok");

  // A read and a write both waiting (the client reads nothing, so the write
  // fills the socket buffers) end together when the socket closes.
  const std::string big = bytePattern(4 << 20, 3);
  std::optional<error_code> writeError;
  readError.reset();
  readOneByte(server, readError);
  asio::async_write(server, asio::buffer(big), [&](error_code ec, size_t) { writeError = ec; });
  // Runs the write until it waits for the socket, then closes.
  io_.restart();
  while (io_.poll() > 0) {
  }
  EXPECT_FALSE(readError.has_value());
  EXPECT_FALSE(writeError.has_value()) << "4 MiB went into 8 KiB socket buffers";
  server.next_layer().close();
  run();
  ASSERT_TRUE(readError && writeError);
  EXPECT_EQ(*readError, asio::error::operation_aborted);
  EXPECT_EQ(*writeError, asio::error::operation_aborted);
}

TEST_F(TlsStreamTest, OperationsCompleteThroughTheExecutorAndGatherSmallBuffersIntoOneRecord) {
  TlsStream server = serverStream();
  TlsStream client = clientStream();
  ASSERT_TRUE(handshake(server, client));

  // A WebSocket frame header and its payload, written together.
  const std::string header = "\x81\x7e";
  const std::string payload = bytePattern(300, 4);
  const std::vector<asio::const_buffer> frame{asio::buffer(header), asio::buffer(payload)};
  bool written = false;
  server.async_write_some(frame, [&](error_code ec, size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, header.size() + payload.size());
    written = true;
  });
  // The socket took the write at once, yet the handler waits for the executor.
  EXPECT_FALSE(written);
  run();
  ASSERT_TRUE(written);

  // What the wire carries: TLS records as the client's socket receives them.
  server.next_layer().shutdown(tcp::socket::shutdown_send);
  client.next_layer().non_blocking(false);
  std::string wire;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(client.next_layer().native_handle(), chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    wire.append(chunk, static_cast<size_t>(n));
  }
  size_t records = 0;
  for (size_t at = 0; at + 5 <= wire.size(); ++records) {
    at += 5 + ((static_cast<unsigned char>(wire[at + 3]) << 8) | static_cast<unsigned char>(wire[at + 4]));
  }
  EXPECT_EQ(records, 1u) << wire.size() << " bytes on the wire";
}

}  // namespace
}  // namespace vorlane::httpd::detail
