// Internal to httpd and included only by its two protocol translation units: the
// stream types and the hand-over of an upgraded connection to the WebSocket side.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "httpd/connection.hpp"
#include "httpd/tls_stream.hpp"
#include "httpd/websocket.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::httpd::detail {

using RequestHeader = boost::beast::http::request_header<>;

// Answers the upgrade `request` on `stream` (whose socket runs on the connection's
// strand) and returns the WebSocket. `created` receives the WebSocket before the
// answer is written, so that the connection can abort it while that is under way.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
    std::unique_ptr<TlsStream> stream, const RequestHeader& request,
    std::shared_ptr<Connection> connection, WebSocketOptions options,
    std::function<void(const std::shared_ptr<WebSocket>&)> created);

}  // namespace vorlane::httpd::detail
