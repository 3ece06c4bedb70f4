// The HTTPS server: HTTP/1.1 with keep-alive and HTTP/2 over TLS, WebSocket upgrades, read
// time-outs, a header size limit and graceful shutdown.
//
// Connections come from an acceptor the server serves (Serve) or are handed in
// already accepted (ServeConnection), possibly with their first bytes already read
// by whoever classified them. Each connection runs as one coroutine on its own
// strand of the executor given to New; handlers run on that strand.
//
// TLS: the caller builds the SSL_CTX (certificates, or a certificate callback that
// chooses one per handshake, and the ALPN selection) and New completes it: TLS
// 1.2 at least, no session tickets and no session cache (every handshake is a
// full one, so the certificate callback sees each connection), no renegotiation.
// ALPN "h2" is served as HTTP/2 (the same handler and limits; no WebSocket
// upgrades), "http/1.1" or no ALPN as HTTP/1.1. A connection whose handshake
// settled on another application protocol (an ACME TLS-ALPN-01 validation,
// answered by the handshake alone) is closed after the handshake. The certificate callback finds the connection with
// ConnectionOf(ssl) and records what it served with setServedFingerprint.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "httpd/connection.hpp"
#include "httpd/http.hpp"
#include "vorlane/core/error.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vorlane::httpd {

// Serve ended because the server was shut down or closed.
inline const Sentinel ErrServerClosed{"httpd: server closed"};

struct Options {
  Handler handler;               // required; usually a Router
  ssl_ctx_st* tls = nullptr;     // required; the server keeps its own reference

  // From the end of the TLS handshake (or the first byte of a later request on a
  // kept-alive connection) until the request header is complete. Also bounds the
  // TLS handshake, together with readTimeout.
  std::chrono::milliseconds headerReadTimeout{10'000};
  // From the same moment until the whole request, body included, is read; zero
  // means no limit. Handlers may move it (Request::setReadTimeout).
  std::chrono::milliseconds readTimeout{30'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{120'000};
  // Limit for writing one response; zero means none.
  std::chrono::milliseconds writeTimeout{0};
  // Largest request header (request line and fields), answered 431 beyond.
  std::size_t maxHeaderBytes = 65536;

  // The server's own error lines (failed TLS handshakes, accept errors, handler
  // failures). Lines about a client contain " from <ip:port>: ". Standard error
  // when unset.
  std::function<void(std::string_view line)> errorLog;
  // Called on the connection's strand at each ConnectionEvent.
  std::function<void(Connection&, ConnectionEvent)> connectionHook;
};

class Server {
 public:
  struct State;

  static Result<std::unique_ptr<Server>> New(boost::asio::any_io_executor executor,
                                             Options options);
  // Closes everything (Close); connections still running end on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from `acceptor` (bound and listening) until Shutdown or
  // Close, then ends with ErrServerClosed. Temporary accept failures (out of file
  // descriptors, aborted connections) are logged and retried after a growing pause;
  // other failures end it with that error.
  boost::asio::awaitable<Result<void>> Serve(boost::asio::ip::tcp::acceptor acceptor);

  // Serves a connection accepted elsewhere. `alreadyRead` holds bytes its owner
  // already read from it (the start of the TLS handshake). After Shutdown or Close
  // the connection is closed at once. `hold` is kept until the server is done
  // with the connection (its owner's place in a connection count). Any thread.
  void ServeConnection(boost::asio::ip::tcp::socket socket, std::string alreadyRead = {},
                       std::shared_ptr<void> hold = {});

  // Graceful shutdown: stops accepting, closes connections that are idle or have
  // not begun a request, lets requests in progress finish (their connections then
  // close), and waits until no connection is left or `timeout` passed (then it
  // fails with "httpd: shutdown timed out with N connections open"; call Close).
  boost::asio::awaitable<Result<void>> Shutdown(std::chrono::milliseconds timeout);

  // Closes the acceptors and every connection at once. Any thread; does not wait.
  void Close();

  // Connections being served, upgraded ones included.
  std::size_t ActiveConnections() const;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vorlane::httpd
