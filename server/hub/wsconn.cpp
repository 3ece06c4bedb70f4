/*
 * Adapts a web socket of the HTTP layer to the connection interface the hub works with. The
 * factory wraps the socket in a shared Conn, whose calls go straight through to it; the adapter
 * adds no buffering or locking of its own.
 */
#include "hub/conn.hpp"

namespace vorlane::hub {

namespace {

class WsConn final : public Conn {
 public:
  // ws must not be null. The body has to use ws_, because the parameter has already been moved
  // from.
  WsConn(std::shared_ptr<httpd::WebSocket> ws, std::chrono::milliseconds writeTimeout)
      : ws_(std::move(ws)) {
    ws_->setWriteTimeout(writeTimeout);
  }

  boost::asio::any_io_executor executor() const override { return ws_->executor(); }
  boost::asio::awaitable<Result<Frame>> read() override { return ws_->read(); }
  // Every message goes out as a text message, never binary.
  boost::asio::awaitable<Result<void>> write(std::string_view text) override {
    return ws_->write(text, httpd::MessageKind::text);
  }
  boost::asio::awaitable<Result<void>> ping(std::chrono::milliseconds pongTimeout) override {
    return ws_->ping(pongTimeout);
  }
  boost::asio::awaitable<Result<void>> close(std::uint16_t code, std::string_view reason) override {
    return ws_->close(code, reason);
  }
  void abort() override { ws_->abort(); }
  void setReadLimit(std::uint64_t bytes) override { ws_->setReadLimit(bytes); }

 private:
  std::shared_ptr<httpd::WebSocket> ws_;
};

}  // namespace

std::shared_ptr<Conn> WebSocketConn(std::shared_ptr<httpd::WebSocket> ws,
                                    std::chrono::milliseconds writeTimeout) {
  return std::make_shared<WsConn>(std::move(ws), writeTimeout);
}

}  // namespace vorlane::hub
