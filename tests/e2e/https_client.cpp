/*
 * Opens a TCP connection to the loopback address, performs a TLS handshake limited to HTTP/1.1,
 * writes one prepared request and collects everything until reading ends. The certificates are
 * recorded right after the handshake, so they are reported even when no usable HTTP reply follows.
 * Failures are returned as text in the reply, with whatever was gathered before them.
 */
#include "https_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vorlane::e2e {

namespace {

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string fingerprintOf(SSL* ssl) {
  // This call hands over a reference of its own, so the certificate has to be freed here.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  return hex(md, n);
}

std::string chainOf(SSL* ssl) {
  std::string pem;
  // The chain still belongs to the SSL object and must not be freed. If it is null, sk_X509_num()
  // gives -1 and the loop does not run.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  BIO* out = BIO_new(BIO_s_mem());
  for (int i = 0; i < sk_X509_num(chain); ++i) PEM_write_bio_X509(out, sk_X509_value(chain, i));
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free().
  if (n > 0) pem.assign(data, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

}  // namespace

HTTPSReply HTTPSRequest(int port, const std::string& request, const std::string& serverName,
                        const std::function<void()>& sent) {
  HTTPSReply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    r.error = "connect failed";
    return r;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // ALPN names carry a length byte in front, here 8 for "http/1.1". The size passed below leaves
  // out the literal's closing NUL, giving 9 bytes.
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn - 1);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // SSL_free() does not close a descriptor set this way, so each path out closes fd itself.
  SSL_set_fd(ssl.get(), fd);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    r.error = std::string("tls handshake: ") + buf;
    ::close(fd);
    return r;
  }
  r.fingerprint = fingerprintOf(ssl.get());
  r.chainPEM = chainOf(ssl.get());
  SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  if (sent) sent();
  std::string all;
  char buf[4096];
  for (;;) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    // The peer's close, the 10-second receive timeout and an error all end the loop alike; what
    // arrived so far is still parsed.
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto split = all.find("\r\n\r\n");
  if (split == std::string::npos) {
    r.error = "no complete reply: " + all;
    return r;
  }
  // Keeping two of the four separator bytes leaves every header line ended by CRLF. With the
  // separator at 21, head is bytes 0 to 22 and body starts at 25.
  r.head = all.substr(0, split + 2);
  r.body = all.substr(split + 4);
  std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
  return r;
}

HTTPSReply HTTPSGet(int port, const std::string& path, const std::string& host, const std::string& serverName) {
  // "Connection: close" matters because HTTPSRequest() reads until the connection ends; a
  // kept-alive one would hold it until the timeout.
  return HTTPSRequest(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                      serverName);
}

}  // namespace vorlane::e2e
