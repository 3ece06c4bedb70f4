// Internal to httpd: the seam between Request and the connection that serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "httpd/connection.hpp"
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
  static void attach(Connection& c, ssl_st* ssl, std::shared_ptr<const std::string> alpnOffer) {
    c.ssl_ = ssl;
    c.alpnOffer_ = std::move(alpnOffer);
  }
  static const std::string* alpnOffer(const Connection& c) { return c.alpnOffer_.get(); }
};

// The SSL ex_data index under which a session's Connection is stored.
int connectionIndex();

}  // namespace vorlane::httpd::detail
