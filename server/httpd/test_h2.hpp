// Test helpers for HTTP/2 over the blocking TLS client: a client on libnghttp2
// that sends requests and collects whole responses, and hand-built frames for
// clients that misbehave (floods, resets, endless header blocks). Loopback only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/test_tls.hpp"

struct nghttp2_session;

namespace vorlane::httpd::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct H2Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-case, as HTTP/2 sends them
  std::string body;
  bool complete = false;   // the stream ended with the response
  bool closed = false;     // the stream is over on both sides
  bool reset = false;      // the server sent RST_STREAM
  uint32_t resetCode = 0;  // and its error code
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class H2Client {
 public:
  // Connects to 127.0.0.1:port offering only "h2" and sends the preface.
  explicit H2Client(uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return connected_; }
  TlsClient& tls() { return tls_; }

  // Starts a request (":authority" is "localhost" unless `fields` name one);
  // the body, when given, follows in DATA frames. The stream id, or -1.
  int32_t submit(const std::string& method, const std::string& path, const Fields& fields = {},
                 std::optional<std::string> body = std::nullopt);
  // Starts a request whose body never comes: the stream stays open.
  int32_t open(const std::string& method, const std::string& path, const Fields& fields = {});
  // Exchanges frames until the stream is over; nothing when the connection ended first
  // or 5 s passed without news.
  std::optional<H2Reply> wait(int32_t stream);
  // Exchanges frames until the stream is closed on both sides (the server may
  // reset it after a complete response).
  std::optional<H2Reply> waitClosed(int32_t stream);
  std::optional<H2Reply> request(const std::string& method, const std::string& path, const Fields& fields = {},
                                 std::optional<std::string> body = std::nullopt) {
    return wait(submit(method, path, fields, std::move(body)));
  }
  // Exchanges frames until the server ends the connection (true) or 5 s pass.
  bool waitClosed();

  bool goawayReceived() const { return goaway_.has_value(); }
  uint32_t goawayCode() const { return goaway_.value_or(0); }

  struct Impl;

 private:
  bool pump();  // one round of writing and reading; false when the connection ended

  TlsClient tls_;
  nghttp2_session* session_ = nullptr;
  bool connected_ = false;
  std::unique_ptr<Impl> impl_;
  std::optional<uint32_t> goaway_;
};

// Hand-built frames (RFC 9113 section 4.1) and header blocks that use HPACK
// literals only, so they leave the server's header table alone.
namespace frames {
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum Type : uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7, CONTINUATION = 9 };
enum Flag : uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// A field as "literal without indexing, new name".
std::string literal(std::string_view name, std::string_view value);
// A GET request's header block for path.
std::string getBlock(std::string_view path);
std::string rstStream(uint32_t stream, uint32_t code);
}  // namespace frames

// A connection that speaks raw frames: the preface and an empty SETTINGS are sent
// at once; what comes back is read frame by frame.
class RawH2 {
 public:
  explicit RawH2(uint16_t port);
  bool connected() const { return tls_.connected() && tls_.protocol() == "h2"; }
  bool send(const std::string& bytes) { return tls_.write(bytes); }

  struct Seen {
    bool closed = false;  // the server ended the connection
    std::optional<uint32_t> goaway;
    int headers = 0;  // response HEADERS frames
    int resets = 0;   // RST_STREAM frames
  };
  // Reads (answering SETTINGS) until the server closes or `quiet` passes without data.
  Seen drain();

 private:
  TlsClient tls_;
  std::string in_;
};

}  // namespace vorlane::httpd::test
