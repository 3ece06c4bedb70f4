// Internal to httpd: the seam between Request and the connection that serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "httpd/connection.hpp"
#include "httpd/http.hpp"
#include "httpd/websocket.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::httpd::detail {

// What a Request needs from the connection it arrived on.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Body bytes into buffer, 0 at the end of the body.
  virtual boost::asio::awaitable<Result<size_t>> readBody(std::span<char> buffer) = 0;
  virtual void setReadTimeout(std::chrono::milliseconds timeout) = 0;
  virtual void setWriteTimeout(std::chrono::milliseconds timeout) = 0;
  virtual bool isWebSocketUpgrade() const = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
      const WebSocketOptions& options) = 0;
};

struct ConnectionAccess {
  static void attach(Connection& c, ssl_st* ssl) { c.ssl_ = ssl; }
};

// How a handler's Response goes on the wire, the same for every protocol.
struct Framing {
  int status = 200;  // informational and impossible codes become 500: those are ours to send
  bool sendBody = false;  // false for HEAD, 204 and 304
  // The Content-Length to announce; none for 204 and 304. A HEAD handler may
  // announce the length of the body it did not send.
  std::optional<std::string> contentLength;
};
Framing framingOf(const Response& response, bool head);

// Field names a response may carry: tokens only.
bool validHeaderName(std::string_view name);
// Header values must not break the framing: line breaks and NUL become spaces.
std::string cleanHeaderValue(std::string_view value);

// The SSL ex_data index under which a session's Connection is stored.
int connectionIndex();

}  // namespace vorlane::httpd::detail
