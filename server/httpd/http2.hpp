// Internal to httpd: HTTP/2 (libnghttp2) on a connection whose TLS handshake
// chose "h2". Every stream becomes a Request for the same handler that serves
// HTTP/1.1, with the same limits and time-outs:
//
// - at most kMaxConcurrentStreams open streams, and at most that many handlers
//   running: a stream the client resets keeps its handler's place until the
//   handler returns, so resetting streams cannot start unbounded work (rapid
//   reset); a client that queues more requests than that, or resets streams
//   beyond a rate, is sent away;
// - request header lists up to Options::maxHeaderBytes (431 beyond), header
//   blocks in at most a few CONTINUATION frames and within the header time-out;
// - request bodies flow only as fast as handlers read them (stream and
//   connection windows are granted back as bytes are consumed), so an unread or
//   refused upload costs at most one window of buffered bytes; the rest of a
//   body that a complete response left unread is dropped as it comes (up to
//   16 MiB, within the request's read time-out; then the stream is reset), since
//   some clients fail a response whose stream is reset before their upload ends;
// - SETTINGS and PING frames beyond a small rate, and a client that lets
//   acknowledgements pile up unread, end the connection;
// - an idle connection, and graceful shutdown, get GOAWAY; the streams already
//   taken finish.
// Everything runs on the connection's strand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "httpd/connection.hpp"
#include "httpd/server.hpp"
#include "httpd/tls_stream.hpp"

namespace vorlane::httpd::detail {

inline constexpr uint32_t kMaxConcurrentStreams = 100;

class Http2Connection {
 public:
  struct Session;

  // `stream` has completed its handshake and must outlive run().
  Http2Connection(TlsStream& stream, std::shared_ptr<Connection> info, const Options& options,
                  std::function<void(std::string_view)> logError);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves until the connection ends and every handler has returned. True when
  // it ended in order (GOAWAY sent and written), false when the peer left, the
  // socket failed or the connection was closed.
  boost::asio::awaitable<bool> run();

  // Graceful shutdown: GOAWAY, no new streams, the open ones finish. On the strand.
  void shutdown();

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace vorlane::httpd::detail
