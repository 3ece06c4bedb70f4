// A server-side WebSocket connection (RFC 6455) after a successful upgrade: no
// subprotocol, no compression, text and binary messages, ping and pong, closing
// with a status code and reason.
//
// Every operation runs on the connection's executor (a strand): call the awaitable
// operations from coroutines spawned on executor(). At most one read, one write,
// one ping and one close may be in progress at a time; read may overlap the
// others. abort() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "httpd/connection.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::httpd {

// The peer sent a close frame (see WebSocket::peerClose), or the connection was
// closed by this side.
inline const Sentinel ErrWebSocketClosed{"websocket: closed"};

enum class MessageKind { text, binary };

struct Message {
  MessageKind kind = MessageKind::text;
  std::string data;
};

struct CloseStatus {
  uint16_t code = 0;  // 0 when the close frame carried no status
  std::string reason;
};

struct WebSocketOptions {
  // Largest message accepted; a bigger one fails read() and the connection is
  // closed with status 1009.
  uint64_t readLimit = 1 << 20;
  // Limit for sending one message or ping; when it passes the connection is closed
  // at once. Zero means no limit.
  std::chrono::milliseconds writeTimeout{0};
  // Limit for answering the upgrade and for the closing handshake.
  std::chrono::milliseconds handshakeTimeout{5000};
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  boost::asio::any_io_executor executor() const;
  const Connection& connection() const;

  // The next complete message. Pings from the peer are answered and pongs are
  // noted while a read is in progress. A close frame from the peer is answered
  // and the read ends with ErrWebSocketClosed once the peer has closed its side
  // of the connection (or the handshake time-out passed); peerClose() then has
  // its status. A message over the read limit is answered with close status 1009.
  boost::asio::awaitable<Result<Message>> read();

  // Sends one message. `data` must stay valid until the operation completes.
  boost::asio::awaitable<Result<void>> write(std::string_view data,
                                             MessageKind kind = MessageKind::text);

  // Sends a ping and waits up to pongTimeout for a pong. Pongs are seen only while
  // a read() is in progress (the reading task notices them).
  boost::asio::awaitable<Result<void>> ping(std::chrono::milliseconds pongTimeout);

  // Starts the closing handshake with status and reason (the reason is cut to the
  // 123 bytes a close frame can carry, at a character boundary) and completes when
  // the peer answered and closed its side, or the handshake time-out passed. Later
  // writes and pings fail with ErrWebSocketClosed.
  boost::asio::awaitable<Result<void>> close(uint16_t code, std::string_view reason);

  // Closes the TCP connection at once, without a close frame. Any thread.
  void abort();

  // On the executor, like the awaitable operations.
  void setReadLimit(uint64_t bytes);
  void setWriteTimeout(std::chrono::milliseconds timeout);

  // The status of the close frame the peer sent, once one arrived.
  std::optional<CloseStatus> peerClose() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlane::httpd
