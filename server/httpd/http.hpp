// HTTP/1.1 requests and responses as handlers see them, independent of the
// protocol library underneath. A handler is a coroutine that takes the request
// and returns the response:
//
//   httpd::Handler health = [](httpd::Request&) -> boost::asio::awaitable<httpd::Response> {
//     co_return httpd::Response::text(200, "ok\n");
//   };
//
// The request body is read on demand (readBody / readWholeBody), so an upload can
// be streamed to disk; a body the handler leaves unread is discarded after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "httpd/connection.hpp"
#include "httpd/websocket.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::httpd {

// The request body grew beyond the limit set with Request::setBodyLimit.
inline const Sentinel ErrBodyTooLarge{"httpd: request body too large"};

// Header fields in arrival order. Names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Bytes of an open file sent as a response body without loading them into memory.
// Owns the file descriptor and closes it.
class FileBody {
 public:
  FileBody(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  FileBody(FileBody&& other) noexcept;
  FileBody& operator=(FileBody&& other) noexcept;
  ~FileBody();

  int fd() const noexcept { return fd_; }
  uint64_t offset() const noexcept { return offset_; }
  uint64_t length() const noexcept { return length_; }

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is these file bytes instead of `body`.
  std::optional<FileBody> file;

  // A body with the given Content-Type.
  static Response text(int status, std::string body,
                       std::string_view contentType = "text/plain; charset=utf-8");
  // The standard error reply: plain text, "nosniff", body = message + "\n".
  static Response error(int status, std::string_view message);
  // The reason phrase of a status code ("Not Found"), empty for unknown codes.
  static std::string_view statusText(int status);
};

namespace detail {
class Exchange;
}

class Request {
 public:
  // A request that does not come from the network, for handler tests: the body is
  // `body`; acceptWebSocket fails.
  static Request make(std::string method, std::string target, Headers headers = {},
                      std::string body = {}, std::string remoteAddress = "127.0.0.1");

  Request(std::string method, std::string target, unsigned version, Headers headers,
          std::shared_ptr<Connection> connection, detail::Exchange* exchange);
  Request(Request&&) noexcept;
  ~Request();

  const std::string& method() const noexcept { return method_; }  // as sent, e.g. "GET"
  const std::string& target() const noexcept { return target_; }  // the request-target as sent
  const std::string& path() const noexcept { return path_; }      // target up to '?', undecoded
  const std::string& query() const noexcept { return query_; }    // after '?', undecoded
  unsigned version() const noexcept { return version_; }          // 11 = HTTP/1.1, 10 = HTTP/1.0
  const Headers& headers() const noexcept { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }
  const Connection& connection() const noexcept { return *connection_; }
  std::shared_ptr<Connection> sharedConnection() const noexcept { return connection_; }

  // The declared Content-Length, if any (chunked bodies have none).
  std::optional<uint64_t> contentLength() const;

  // Limits the body: a declared length above it fails the first readBody, and a
  // body growing beyond it fails the read that crosses it, both with
  // ErrBodyTooLarge. Unlimited until set.
  void setBodyLimit(uint64_t maxBytes);
  // Moves the deadline for receiving the rest of the request to now + timeout
  // (the server's read time-out applies until then).
  void setReadTimeout(std::chrono::milliseconds timeout);
  // Limits writing the response to `timeout` from its start.
  void setWriteTimeout(std::chrono::milliseconds timeout);

  // Reads body bytes into `buffer`; 0 means the body is complete. A client that
  // sent "Expect: 100-continue" is told to go on at the first call.
  boost::asio::awaitable<Result<size_t>> readBody(std::span<char> buffer);
  // The whole body, failing with ErrBodyTooLarge beyond maxBytes.
  boost::asio::awaitable<Result<std::string>> readWholeBody(uint64_t maxBytes);

  // Whether the request asks for a WebSocket upgrade.
  bool isWebSocketUpgrade() const;
  // Answers the upgrade and hands over the connection. On failure the client has
  // already received an error reply. Once called, the Response the handler returns
  // is not sent, and the connection is closed when the handler returns: run the
  // WebSocket's tasks inside the handler and return when they are done.
  boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
      WebSocketOptions options = {});

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  unsigned version_ = 11;
  Headers headers_;
  std::shared_ptr<Connection> connection_;
  detail::Exchange* exchange_ = nullptr;
  std::unique_ptr<detail::Exchange> ownedExchange_;  // for Request::make
  uint64_t bodyLimit_ = UINT64_MAX;
  uint64_t bodyRead_ = 0;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace vorlane::httpd
