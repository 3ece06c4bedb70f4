/*
 * Makes a self-signed certificate and provides a blocking client that speaks HTTP/1.1 and
 * WebSocket over TLS. Everything received passes through fill() into one buffer, from which the
 * line, fixed-size, reply and frame readers take just what they need. Bytes left over therefore
 * serve the next reader, which lets a test go from an upgrade reply straight to frames. A failed
 * read also records whether it was a timeout, so that silence can be told from a closed
 * connection.
 */
#include "httpd/test_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <cctype>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace vorlane::httpd::test {

std::string sha256Hex(const unsigned char* data, size_t size) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

static std::string certFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, so it has to be freed here.
  int len = i2d_X509(cert, &der);
  std::string fp = sha256Hex(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return fp;
}

TestCert makeCert() {
  TestCert c;
  c.key = EVP_EC_gen("P-256");
  c.certificate = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3.
  X509_set_version(c.certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.certificate), 1);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(c.certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.certificate), 24 * 3600);
  X509_set_pubkey(c.certificate, c.key);
  X509_NAME* name = X509_get_subject_name(c.certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(c.certificate, name);
  // Signing comes after all fields are set, as the signature covers them; the fingerprint covers
  // the signature too.
  X509_sign(c.certificate, c.key, EVP_sha256());
  c.fingerprint = certFingerprint(c.certificate);

  // The context takes its own references to the certificate and key, so freeCert() still has to
  // release all three.
  c.serverContext = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(c.serverContext, c.certificate);
  SSL_CTX_use_PrivateKey(c.serverContext, c.key);
  return c;
}

void freeCert(TestCert& c) {
  SSL_CTX_free(c.serverContext);
  X509_free(c.certificate);
  EVP_PKEY_free(c.key);
  // Clearing the pointers makes a second call harmless, as the OpenSSL free functions accept null.
  c = {};
}

// The first two payload bytes, high byte first: 03 e8 is 1000. A close frame without a code gives
// 0. The casts keep bytes above 7f from being sign-extended.
uint16_t Frame::closeCode() const {
  if (payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                               static_cast<unsigned char>(payload[1]));
}

std::string Frame::closeReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }

// ssl_ is set only after a finished handshake. After any failure it stays null, write() and fill()
// return false, and the destructor releases what was already opened.
TlsClient::TlsClient(uint16_t port, const char* alpn) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  // The limit holds for each blocking socket call, not for a whole reply, and covers the handshake
  // as well.
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx_);
  if (alpn != nullptr) {
    // ALPN wants each name preceded by its length: "h2" becomes 02 68 32.
    std::string wire(1, static_cast<char>(strlen(alpn)));
    wire += alpn;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_set_fd() leaves ownership of the socket with the caller, so it is closed separately.
  if (fd_ >= 0) ::close(fd_);
}

std::string TlsClient::peerFingerprint() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  std::string fp = certFingerprint(cert);
  X509_free(cert);
  return fp;
}

std::string TlsClient::protocol() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool TlsClient::write(const std::string& data) {
  if (ssl_ == nullptr) return false;
  size_t done = 0;
  while (done < data.size()) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) != 1) return false;
    done += n;
  }
  return true;
}

bool TlsClient::fill() {
  if (ssl_ == nullptr) return false;
  char buf[16384];
  size_t n = 0;
  // A stale EAGAIN from an earlier call would make a closed connection look like a timeout.
  errno = 0;
  if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
    int err = SSL_get_error(ssl_, 0);
    timedOut_ = (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_SYSCALL) &&
                (errno == EAGAIN || errno == EWOULDBLOCK);
    return false;
  }
  in_.append(buf, n);
  return true;
}

// Hands over buffered bytes without touching the socket; it reads only when there are none.
std::string TlsClient::readSome() {
  if (in_.empty() && !fill()) return {};
  return std::exchange(in_, {});
}

// Discards what still arrives until a read fails. Any failure other than a timeout counts as
// closed.
bool TlsClient::closedByPeer() {
  while (fill()) in_.clear();
  return !timedOut_;
}

std::optional<std::string> TlsClient::readLine() {
  for (;;) {
    size_t eol = in_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = in_.substr(0, eol);
      in_.erase(0, eol + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// On failure out is untouched and the bytes received so far stay buffered.
bool TlsClient::readExactly(size_t n, std::string& out) {
  while (in_.size() < n) {
    if (!fill()) return false;
  }
  out = in_.substr(0, n);
  in_.erase(0, n);
  return true;
}

std::optional<HttpReply> TlsClient::readReply(bool headRequest) {
  HttpReply reply;
  auto status = readLine();
  // In "HTTP/1.1 200" the code starts at offset 9 and the text is 12 long, the least that can be
  // parsed.
  if (!status || status->size() < 12) return std::nullopt;
  reply.status = std::stoi(status->substr(9, 3));
  for (;;) {
    auto line = readLine();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    std::string name = line->substr(0, colon);
    // Lower-case keys let header() find a name however the server wrote it. A repeated name keeps
    // its last value.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line->substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
  }
  // These replies have no body whatever their headers say, so reading one would wait in vain.
  // After a 100, another readReply() fetches the final answer.
  if (headRequest || reply.status == 101 || reply.status == 100 || reply.status == 204 ||
      reply.status == 304) {
    return reply;
  }
  if (reply.header("transfer-encoding") == "chunked") {
    for (;;) {
      auto size = readLine();
      if (!size) return std::nullopt;
      // Sizes are hexadecimal: "1a" means 26 bytes, and 28 are read to take in the CRLF. The final
      // zero chunk reads just the closing blank line.
      size_t n = std::stoul(*size, nullptr, 16);
      std::string chunk;
      if (!readExactly(n + 2, chunk)) return std::nullopt;
      if (n == 0) break;
      reply.body += chunk.substr(0, n);
    }
  } else if (!reply.header("content-length").empty()) {
    if (!readExactly(std::stoul(reply.header("content-length")), reply.body)) return std::nullopt;
  }
  return reply;
}

std::optional<HttpReply> TlsClient::upgrade(const std::string& path) {
  return request("GET " + path +
                 " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

// Sends the TLS close_notify and then ends the TCP sending side; the server's remaining data can
// still be read.
void TlsClient::finish() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Ends the TCP stream without a close_notify, so the server sees the TLS connection cut short.
void TlsClient::cutSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TlsClient::sendFrame(uint8_t opcode, const std::string& payload, bool fin) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (payload.size() < 126) {
    // The high bit says the payload is masked, as a client's frames must be. Sizes below 126 fit
    // here; 126 announces a 2-byte length and 127 an 8-byte one, so 300 is sent as fe 01 2c.
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return write(f);
}

// Returns a single frame, not a joined message: the FIN bit is not reported. The payload is taken
// as it comes, since a server does not mask its frames.
std::optional<Frame> TlsClient::readFrame() {
  std::string head;
  if (!readExactly(2, head)) return std::nullopt;
  Frame frame;
  frame.opcode = static_cast<uint8_t>(head[0] & 0x0f);
  uint64_t len = static_cast<unsigned char>(head[1]) & 0x7f;
  std::string ext;
  if (len == 126 || len == 127) {
    size_t bytes = len == 126 ? 2 : 8;
    if (!readExactly(bytes, ext)) return std::nullopt;
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  if (!readExactly(static_cast<size_t>(len), frame.payload)) return std::nullopt;
  return frame;
}

}  // namespace vorlane::httpd::test
