// Test helpers: a throwaway self-signed certificate and a small blocking TLS
// client written on OpenSSL directly, speaking HTTP/1.1 and WebSocket frames by
// hand so that tests control every byte on the wire. Loopback only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace vorlane::httpd::test {

struct TestCert {
  SSL_CTX* serverContext = nullptr;  // holds the certificate and its key
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  std::string fingerprint;  // SHA-256 of the DER, lowercase hex
};

// A new ECDSA P-256 self-signed certificate for "localhost" in a fresh server
// context. Owned by the caller (freeCert).
TestCert makeCert();
void freeCert(TestCert& cert);

std::string sha256Hex(const unsigned char* data, size_t size);

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Frame {
  uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  uint16_t closeCode() const;
  std::string closeReason() const;
};

class TlsClient {
 public:
  // Connects to 127.0.0.1:port and completes the TLS handshake. Reads wait at most
  // 5 s, so a broken server fails a test instead of hanging it.
  explicit TlsClient(uint16_t port, const char* alpn = "http/1.1");
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return ssl_ != nullptr; }
  std::string peerFingerprint() const;
  // The application protocol the handshake settled on ("" without one).
  std::string protocol() const;
  // The last failed read ran into the 5 s limit (rather than the end of the stream).
  bool timedOut() const { return timedOut_; }

  bool write(const std::string& data);
  // Reads what is available; empty at the end of the stream or on error.
  std::string readSome();
  // True when the server closed the connection (no more data arrives).
  bool closedByPeer();

  std::optional<HttpReply> readReply(bool headRequest = false);
  std::optional<HttpReply> request(const std::string& raw) {
    if (!write(raw)) return std::nullopt;
    return readReply();
  }

  // Sends the upgrade request for path and reads the 101 answer.
  std::optional<HttpReply> upgrade(const std::string& path);
  // Sends the TLS close alert and half-closes the TCP connection, as a client
  // does when it is done.
  void finish();
  // Half-closes the TCP connection without the TLS close alert: to the server the
  // client looks gone mid-stream (as when its process dies), while the test can
  // still read what the server does next.
  void cutSending();
  bool sendFrame(uint8_t opcode, const std::string& payload, bool fin = true);
  std::optional<Frame> readFrame();

  // Unparsed bytes received after a reply or frame.
  std::string& pending() { return in_; }

 private:
  bool fill();
  std::optional<std::string> readLine();
  bool readExactly(size_t n, std::string& out);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  bool timedOut_ = false;  // the last failed read ran into the 5 s limit
};

}  // namespace vorlane::httpd::test
