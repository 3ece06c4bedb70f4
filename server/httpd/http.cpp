/*
 * Implements what a handler touches, namely connection details, headers, responses and the
 * request, plus the rules that turn a Response into wire framing. A Request splits its target into
 * path and query when built, then forwards body reads, time-outs and upgrades to its Exchange,
 * adding the body limit on top. That Exchange belongs to the caller and must outlive the Request,
 * except with Request::make, where the Request owns one that reads from a string. The served
 * fingerprint is guarded by a mutex; Headers and Request do no locking of their own.
 */
#include "httpd/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <openssl/ssl.h>

#include "httpd/detail.hpp"

namespace vorlane::httpd {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. The size check must come
// first, because std::equal reads as many characters from b as a has.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The body of a request made with Request::make.
class MemoryExchange final : public detail::Exchange {
 public:
  explicit MemoryExchange(std::string body) : body_(std::move(body)) {}

  // Hands out the next piece and advances offset_, which never passes the end of body_. A 5-byte
  // body read through a 3-byte buffer gives 3, then 2, then 0 for the end.
  boost::asio::awaitable<Result<size_t>> readBody(std::span<char> buffer) override {
    size_t n = std::min(buffer.size(), body_.size() - offset_);
    std::memcpy(buffer.data(), body_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds) override {}
  bool isWebSocketUpgrade() const override { return false; }
  boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
      const WebSocketOptions&) override {
    co_return fail("websocket: request has no network connection");
  }

 private:
  std::string body_;
  size_t offset_ = 0;
};

}  // namespace

// ---- Connection

Connection::Connection(uint64_t id, std::string remoteAddress, uint16_t remotePort,
                       uint16_t localPort)
    : id_(id),
      remoteAddress_(std::move(remoteAddress)),
      remotePort_(remotePort),
      localPort_(localPort) {}

// A colon in the address marks it as IPv6; the brackets keep its last group apart from the port.
std::string Connection::remoteEndpoint() const {
  if (remoteAddress_.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", remoteAddress_, remotePort_);
  }
  return fmt::format("{}:{}", remoteAddress_, remotePort_);
}

void Connection::setServedFingerprint(std::string fingerprint) {
  std::lock_guard lock(mu_);
  fingerprint_ = std::move(fingerprint);
}

// Returns a copy made under the lock, so the caller's string is unaffected when a later handshake
// replaces the value.
std::string Connection::servedFingerprint() const {
  std::lock_guard lock(mu_);
  return fingerprint_;
}

// The static is initialized once, even with concurrent first calls, so storing and looking up a
// Connection use the same index for the life of the process.
int detail::connectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

Connection* ConnectionOf(const ssl_st* ssl) noexcept {
  if (ssl == nullptr) return nullptr;
  return static_cast<Connection*>(SSL_get_ex_data(ssl, detail::connectionIndex()));
}

// ---- Wire forms shared by HTTP/1.1 and HTTP/2

detail::Framing detail::framingOf(const Response& response, bool head) {
  Framing f;
  // 101 and 1000 both turn into 500, while an unregistered code such as 799 passes through.
  f.status = response.status < 200 || response.status > 999 ? 500 : response.status;
  const bool bodyAllowed = f.status != 204 && f.status != 304;
  // Leaves sendBody false and contentLength unset.
  if (!bodyAllowed) return f;
  f.sendBody = !head;
  const bool fromFile = response.file.has_value();
  // The handler's own Content-Length counts only when it supplied neither a file nor a body. A
  // HEAD reply built with the body "ok\n" announces 3, the same as GET would, whatever its headers
  // say.
  if (head && !fromFile && response.body.empty() && response.headers.has("Content-Length")) {
    f.contentLength = std::string(response.headers.get("Content-Length"));
  } else {
    f.contentLength = std::to_string(fromFile ? response.file->length() : response.body.size());
  }
  return f;
}

bool detail::validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters: isalnum is undefined for negative values, which bytes above 127 have where
    // char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Replaces byte for byte, so the length stays the same: "a\r\nb" becomes "a", two spaces, "b".
std::string detail::cleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// ---- Headers

std::string_view Headers::get(std::string_view name) const {
  // The returned view points into fields_ and must not be used after the headers change. An empty
  // result can also mean a field with an empty value; has() tells the two apart.
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

// The new field goes to the end, not to the place of the old one. Neither argument may be a view
// into this object's fields, since remove runs before add copies them.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// ---- FileBody

FileBody::FileBody(FileBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
  // Without this check a self-move would close the descriptor the object still needs. The source
  // is left with -1, so just one of the two objects closes the file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- Response

Response Response::text(int status, std::string body, std::string_view contentType) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

Response Response::error(int status, std::string_view message) {
  Response r = text(status, std::string(message) + "\n");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

std::string_view Response::statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return {};
  }
}

// ---- Request

Request Request::make(std::string method, std::string target, Headers headers, std::string body,
                      std::string remoteAddress) {
  // The constructor takes a raw pointer, and ownership follows in ownedExchange_. The exchange
  // lives on the heap, so exchange_ stays valid when the Request is moved.
  auto exchange = std::make_unique<MemoryExchange>(std::move(body));
  Request r(std::move(method), std::move(target), 11, std::move(headers),
            std::make_shared<Connection>(0, std::move(remoteAddress), 0, 0), exchange.get());
  r.ownedExchange_ = std::move(exchange);
  return r;
}

Request::Request(std::string method, std::string target, unsigned version, Headers headers,
                 std::shared_ptr<Connection> connection, detail::Exchange* exchange)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)),
      connection_(std::move(connection)),
      exchange_(exchange) {
  // An absolute-form target ("https://host/path?q") routes by its path.
  std::string_view rest = target_;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && equalsIgnoreCase(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  size_t q = rest.find('?');
  path_ = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) query_ = std::string(rest.substr(q + 1));
  if (path_.empty()) path_ = "/";
}

// Defaulted here rather than in the header, where Exchange is only declared: destroying
// ownedExchange_ needs the complete type.
Request::Request(Request&&) noexcept = default;
Request::~Request() = default;

std::optional<uint64_t> Request::contentLength() const {
  std::string_view v = headers_.get("Content-Length");
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be digits that fit 64 bits. "12abc", "-1" and an overflowing number count
  // as no declared length, so readBody then relies on counting bytes alone.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// May change between reads; a limit below what has already been read makes the next readBody fail.
void Request::setBodyLimit(uint64_t maxBytes) { bodyLimit_ = maxBytes; }

void Request::setReadTimeout(std::chrono::milliseconds timeout) {
  exchange_->setReadTimeout(timeout);
}

void Request::setWriteTimeout(std::chrono::milliseconds timeout) {
  exchange_->setWriteTimeout(timeout);
}

boost::asio::awaitable<Result<size_t>> Request::readBody(std::span<char> buffer) {
  if (auto declared = contentLength(); declared && *declared > bodyLimit_) {
    co_return fail(ErrBodyTooLarge);
  }
  // Keeps failing once the limit was crossed, and guarantees that the subtraction below cannot
  // wrap.
  if (bodyRead_ > bodyLimit_) co_return fail(ErrBodyTooLarge);
  // This 0 does not mean the end of the body; callers that loop until 0 must pass a non-empty
  // buffer.
  if (buffer.empty()) co_return 0;
  // Read at most one byte past the limit: enough to tell that it was crossed.
  uint64_t room = bodyLimit_ - bodyRead_;
  // With limit 10 and 8 bytes read, room is 2 and the buffer is cut to 3; receiving all 3 makes
  // bodyRead_ 11 and fails the read. A body of exactly 10 bytes gets a final one-byte read that
  // returns 0. The UINT64_MAX test keeps room + 1 from wrapping to 0 when there is no limit.
  if (room < UINT64_MAX && buffer.size() > room + 1) buffer = buffer.first(room + 1);
  auto n = co_await exchange_->readBody(buffer);
  if (!n) co_return n;
  bodyRead_ += *n;
  if (bodyRead_ > bodyLimit_) co_return fail(ErrBodyTooLarge);
  co_return n;
}

boost::asio::awaitable<Result<std::string>> Request::readWholeBody(uint64_t maxBytes) {
  // maxBytes counts from the current position: after 100 bytes read, 50 gives a limit of 150. The
  // sum saturates instead of wrapping. An earlier, stricter setBodyLimit still wins, and the
  // lowered limit stays in force after this call.
  uint64_t limit = maxBytes > UINT64_MAX - bodyRead_ ? UINT64_MAX : bodyRead_ + maxBytes;
  bodyLimit_ = std::min(bodyLimit_, limit);
  std::string body;
  char chunk[16384];
  for (;;) {
    auto n = co_await readBody(chunk);
    // What was collected so far is dropped with the error; those bytes cannot be read again.
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    body.append(chunk, *n);
  }
  co_return body;
}

bool Request::isWebSocketUpgrade() const { return exchange_->isWebSocketUpgrade(); }

boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> Request::acceptWebSocket(
    WebSocketOptions options) {
  // Awaiting here, rather than returning the inner awaitable, keeps options alive in this
  // coroutine's frame while the exchange uses it by reference.
  co_return co_await exchange_->acceptWebSocket(options);
}

}  // namespace vorlane::httpd
