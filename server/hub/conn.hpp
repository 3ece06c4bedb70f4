// What the hub needs of one client connection: a WebSocket after the upgrade. The
// hub talks to connections only through this interface; WebSocketConn adapts the
// HTTPS server's WebSocket, and tests use in-memory connections.
//
// All awaitable operations are called from coroutines running on executor(). At
// most one read, one write, one ping and one close are in progress at a time; a
// read may overlap the others. abort() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "httpd/websocket.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::hub {

using Frame = httpd::Message;
using FrameKind = httpd::MessageKind;

class Conn {
 public:
  virtual ~Conn() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  // The next complete message; fails when the connection is closed, aborted or the
  // message is over the read limit.
  virtual boost::asio::awaitable<Result<Frame>> read() = 0;
  // Sends one text message; `text` stays valid until completion.
  virtual boost::asio::awaitable<Result<void>> write(std::string_view text) = 0;
  // Sends a ping and waits up to pongTimeout for the pong.
  virtual boost::asio::awaitable<Result<void>> ping(std::chrono::milliseconds pongTimeout) = 0;
  // The closing handshake with status and reason.
  virtual boost::asio::awaitable<Result<void>> close(std::uint16_t code,
                                                    std::string_view reason) = 0;
  // Closes the connection at once, without a close frame.
  virtual void abort() = 0;
  virtual void setReadLimit(std::uint64_t bytes) = 0;
};

// The hub's view of an upgraded WebSocket of the HTTPS server; writes that take
// longer than writeTimeout close the connection.
std::shared_ptr<Conn> WebSocketConn(std::shared_ptr<httpd::WebSocket> ws,
                                    std::chrono::milliseconds writeTimeout);

}  // namespace vorlane::hub
