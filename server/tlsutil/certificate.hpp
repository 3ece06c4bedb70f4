// Certificates the HTTPS port serves: a chain with its private key and the
// fingerprint clients pin and sign, and the self-signed certificate that the
// server makes for itself and keeps in its data directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "vorlane/core/error.hpp"

namespace vorlane::tlsutil {

// The fingerprint of a DER certificate: SHA-256 of the DER bytes in 64 lowercase
// hexadecimal digits. Clients pin it and bind their login signature to it.
std::string Fingerprint(std::span<const unsigned char> der);

// A certificate chain (leaf first) with the private key of the leaf. Immutable:
// a reload makes a new one, and handshakes in flight keep the one they took.
class CertifiedKey {
 public:
  // Parses PEM texts: every "CERTIFICATE" block of chainPEM in order (other blocks
  // are skipped) and the one private key of keyPEM (PKCS#8, or the traditional EC
  // or RSA form; encrypted keys are refused). The key must belong to the leaf.
  static Result<std::shared_ptr<const CertifiedKey>> FromPEM(std::string_view chainPEM,
                                                            std::string_view keyPEM);
  ~CertifiedKey();

  X509* Leaf() const;
  STACK_OF(X509) * Intermediates() const;  // the certificates after the leaf
  EVP_PKEY* Key() const;
  const std::string& Fingerprint() const { return fingerprint_; }

  struct Parts;
  explicit CertifiedKey(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
  std::string fingerprint_;
};

struct PEMPair {
  std::string certPEM;  // one "CERTIFICATE" block
  std::string keyPEM;   // one "PRIVATE KEY" block (PKCS#8)
};

// A new self-signed certificate on a new ECDSA P-256 key for the given host names
// and IP addresses (texts). Valid from an hour before now for ten years; subject
// "vorlane" of organisation "vorlane self-signed"; a server certificate only.
// Host names that are not valid DNS names are left out and the rest lower-cased;
// "localhost" is always present. Addresses that do not parse are left out,
// IPv4-mapped IPv6 addresses become IPv4, zones are dropped, and 127.0.0.1 and ::1
// are always present.
Result<PEMPair> GenerateSelfSigned(std::span<const std::string> hosts,
                                   std::span<const std::string> addrs,
                                   std::chrono::system_clock::time_point now);

// Loads "<dataDir>/tls/selfsigned.crt" and "selfsigned.key", or generates and
// writes them (key 0600, certificate 0644, directory 0700) when they are missing
// or the certificate expires within 24 hours. A damaged or mismatched pair is an
// error naming the file to delete: it is never replaced silently, because clients
// pinned its fingerprint.
Result<std::shared_ptr<const CertifiedKey>> LoadOrCreateSelfSigned(
    const std::filesystem::path& dataDir, std::span<const std::string> hosts,
    std::span<const std::string> addrs, std::chrono::system_clock::time_point now);

// Reads a certificate chain file and a key file (PEM). A file that does not exist
// gives an error for which IsNotExist is true.
Result<std::shared_ptr<const CertifiedKey>> LoadKeyPair(const std::filesystem::path& certFile,
                                                       const std::filesystem::path& keyFile);
bool IsNotExist(const Error& e);

}  // namespace vorlane::tlsutil
