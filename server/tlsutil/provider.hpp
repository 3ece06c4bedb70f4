// The certificate provider of the HTTPS port. It owns the TLS context that the
// HTTPS server accepts connections with, picks the certificate for every
// handshake, and remembers on each connection which certificate it was served:
// a client's login signature covers that certificate's fingerprint, so the hub
// must compare against what this very connection saw, not against whatever the
// provider holds now.
//
// Modes: "self-signed" (made once and kept under <data>/tls), "files" (a PEM
// chain and key, re-read by Reload) and "acme" (certificates from a
// CertificateSource built by ProviderConfig::ACME).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "tlsutil/certificate.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::tlsutil {

// What a certificate source learns about a handshake when it must pick a
// certificate.
struct ClientHello {
  std::string serverName{};  // SNI, lower-cased; empty when the client sent none
  // The application protocols the client offers, in its order. The certificate is
  // chosen from this offer, not from the protocol the server selects: under TLS
  // 1.2 the certificate is chosen before the protocol is.
  std::vector<std::string> alpnOffered{};
};

// Where the ACME mode takes its certificates from: the ACME manager obtains,
// renews and caches them, and answers the TLS-ALPN-01 and HTTP-01 challenges.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // The certificate for one handshake (a challenge certificate when the client
  // offers only "acme-tls/1"). An error fails this handshake only.
  // Called concurrently from the HTTPS server's threads.
  virtual Result<std::shared_ptr<const CertifiedKey>> GetCertificate(const ClientHello& hello) = 0;
  // The response body for the HTTP-01 challenge path
  // "/.well-known/acme-challenge/<token>", when such a challenge is pending.
  virtual std::optional<std::string> HTTPChallenge(std::string_view token) = 0;
};

// Settings handed to the ACME manager's factory.
struct ACMESettings {
  std::string domain{};            // the one host name certificates are obtained for
  std::string email{};             // contact address, may be empty
  std::filesystem::path cacheDir{};  // "<data>/acme", private, made before the call
  std::function<void(std::string_view)> logger{};
};
using ACMEFactory =
    std::function<Result<std::unique_ptr<CertificateSource>>(const ACMESettings&)>;

struct ProviderConfig {
  std::string Mode{};  // "self-signed", "files" or "acme"
  std::filesystem::path DataDir{};
  std::filesystem::path CertFile{};  // files mode
  std::filesystem::path KeyFile{};   // files mode
  std::string ACMEDomain{};
  std::string ACMEEmail{};
  std::vector<std::string> Addrs{};  // IP addresses for a new self-signed certificate
  std::vector<std::string> Hosts{};  // DNS names for a new self-signed certificate
  // Receives warning and error lines of the certificate machinery (the ACME
  // manager's renewals); dropped when empty.
  std::function<void(std::string_view)> Logger{};
  // The clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now{};
  // Builds the ACME manager in "acme" mode; acme mode fails to start without it.
  ACMEFactory ACME{};
};

// Answers HTTP-01 challenges on the ACME HTTP port: the response body for a
// token, or nothing (answer 404).
using ACMEHTTPHandlerFunc = std::function<std::optional<std::string>(std::string_view token)>;

class Provider {
 public:
  static Result<std::unique_ptr<Provider>> New(ProviderConfig cfg);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  const std::string& Mode() const { return mode_; }

  // The fingerprint of the current certificate; empty in ACME mode.
  std::string Fingerprint() const;

  // Files mode: reads the certificate and key files again and serves them to new
  // handshakes. On failure the previous certificate stays in service and the
  // error is returned for the caller to log. Other modes: nothing to do.
  Result<> Reload();

  // The TLS context for the HTTPS server: TLS 1.2 at least, no session tickets or
  // resumption (every handshake goes through the certificate choice), ALPN
  // "h2" and "http/1.1" (and "acme-tls/1" in ACME mode), certificate chosen per
  // handshake.
  // Owned by the provider and valid while it lives; a user that frees the
  // context it is given (asio::ssl::context does) must take its own reference
  // with SSL_CTX_up_ref first. The provider must outlive every connection made
  // with it.
  SSL_CTX* TLSConfig() const { return ctx_; }

  // The application protocols offered, in order of preference: "h2", "http/1.1",
  // and "acme-tls/1" in ACME mode. TLSConfig's ALPN selection is the only one: the
  // HTTPS server leaves it alone.
  const std::vector<std::string>& ALPNProtocols() const { return alpn_; }

  // The fingerprint of the certificate served on this connection's handshake,
  // or Fingerprint() when this provider served it none.
  std::string ServedFingerprint(const SSL* ssl) const;

  // The HTTP-01 challenge handler in ACME mode; empty otherwise.
  ACMEHTTPHandlerFunc ACMEHTTPHandler() const;

 private:
  explicit Provider(ProviderConfig cfg);
  Result<> buildContext();
  void setStatic(std::shared_ptr<const CertifiedKey> cert);
  Result<std::shared_ptr<const CertifiedKey>> certificateFor(SSL* ssl) const;
  static int certificateCallback(SSL* ssl, void* self);

  const std::string mode_;
  const std::filesystem::path certFile_;
  const std::filesystem::path keyFile_;
  std::unique_ptr<CertificateSource> acme_;
  std::vector<std::string> alpn_;
  std::string alpnWire_;  // alpn_ in the length-prefixed wire form
  SSL_CTX* ctx_ = nullptr;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const CertifiedKey> cert_;  // guarded by mu_
};

}  // namespace vorlane::tlsutil
