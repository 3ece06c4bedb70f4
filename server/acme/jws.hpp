// The cryptography of the ACME protocol: the account key and its JSON Web Key,
// request signatures (flattened JWS with ES256), the certificate request sent at
// finalisation, and the self-signed certificate that answers a TLS-ALPN-01
// challenge.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "tlsutil/certificate.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::acme {

// Base64 with the URL-safe alphabet and no padding.
std::string Base64URL(std::string_view bytes);

// An ECDSA P-256 key: the account key, or the key of an issued certificate.
class ECKey {
 public:
  static Result<ECKey> Generate();
  // One PEM private key block; only P-256 keys are accepted.
  static Result<ECKey> FromPEM(std::string_view pem);
  ECKey(ECKey&&) noexcept;
  ECKey& operator=(ECKey&&) noexcept;
  ~ECKey();

  // PKCS#8 "PRIVATE KEY" PEM text.
  Result<std::string> PEM() const;
  // The public key as a JSON Web Key with its members in the order RFC 7638
  // hashes them: {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
  const std::string& JWK() const { return jwk_; }
  // The RFC 7638 thumbprint: base64url of SHA-256 over JWK().
  std::string Thumbprint() const;
  // ES256: an ECDSA signature over SHA-256(data), as the 64 bytes r || s.
  Result<std::string> Sign(std::string_view data) const;
  EVP_PKEY* get() const { return key_; }

 private:
  explicit ECKey(EVP_PKEY* key, std::string jwk) : key_(key), jwk_(std::move(jwk)) {}
  static Result<ECKey> adopt(EVP_PKEY* key);
  EVP_PKEY* key_ = nullptr;
  std::string jwk_;
};

// A flattened JWS (RFC 7515) in JSON form. `protectedHeader` is the header JSON
// text; `payload` the payload text ("" for a POST-as-GET).
Result<std::string> SignJWS(const ECKey& key, std::string_view protectedHeader, std::string_view payload);

// A PKCS#10 request (DER) for one DNS name, signed with key.
Result<std::string> CertificateRequest(std::string_view domain, const ECKey& key);

// The RFC 8737 challenge certificate for domain: self-signed on a new key, the
// domain as its only name, and the critical acmeIdentifier extension holding
// SHA-256(keyAuthorization).
Result<std::shared_ptr<const tlsutil::CertifiedKey>> ChallengeCertificate(std::string_view domain,
                                                                         std::string_view keyAuthorization);

}  // namespace vorlane::acme
