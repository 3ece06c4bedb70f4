/*
 * Provides the keys, signatures and certificates ACME needs, on top of OpenSSL. Generate and
 * FromPEM both end in adopt, which admits only P-256 keys and builds the public JWK once, so the
 * signed headers and the thumbprint rest on the same text. SignJWS combines Base64URL with
 * ECKey::Sign, while CertificateRequest and ChallengeCertificate share the helpers for the subject
 * and the DNS name. Entry points that can report an OpenSSL error clear the thread's error queue
 * before their main work, so that stale entries are not mixed with their own.
 */
#include "acme/jws.hpp"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>

#include "tlsutil/ossl.hpp"

namespace vorlane::acme {
namespace ossl = tlsutil::ossl;

namespace {

// The width of x and y in the JWK and of r and s in a signature, which makes a raw signature 64
// bytes.
constexpr int kCoordinateBytes = 32;  // P-256

// The sha256WithRSA... family is not used: ACME accounts and certificates here
// are all P-256 keys signed with SHA-256.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    ossl::drainErrors();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // With raw null OpenSSL allocates the number, and bn takes it over to free it.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return ossl::failSSL("public key");
  ossl::BNPtr bn(raw);
  std::string out(kCoordinateBytes, '\0');
  // Pads with zeros on the left. A coordinate that happens to need only 31 bytes must still fill
  // 32, or the JWK and its thumbprint would come out different.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordinateBytes) != kCoordinateBytes)
    return ossl::failSSL("public key");
  return out;
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  // OpenSSL knows the same curve under both names, so either one is accepted.
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

// A subjectAltName extension with exactly one DNS name.
Result<ossl::ExtensionPtr> dnsAltName(std::string_view domain) {
  ossl::GeneralNamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  // Allocation and assignment share one failure exit; the free functions below accept null for
  // whichever object was not made.
  if (!names || !gn || !ia5 || ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return ossl::failSSL("subject alternative name");
  }
  // Hands ia5 over to gn, so from here on freeing gn frees both.
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  // Once pushed, gn belongs to names; only a failed push leaves it to be freed here.
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return ossl::failSSL("subject alternative name");
  }
  // Encodes the names into a new extension, so names can be freed on return. The 0 marks it as not
  // critical.
  ossl::ExtensionPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return ossl::failSSL("subject alternative name");
  return ext;
}

Result<> setCommonName(X509_NAME* name, std::string_view domain) {
  // The -1 and 0 append the entry as a new component at the end of the name. OpenSSL limits a
  // commonName to 64 characters and reports a longer one as an error.
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1)
    return ossl::failSSL("subject");
  return {};
}

// The id-pe-acmeIdentifier extension (1.3.6.1.5.5.7.1.31), critical, whose value
// is the DER OCTET STRING of the key authorisation's SHA-256 digest.
Result<ossl::ExtensionPtr> acmeIdentifier(std::string_view keyAuthorization) {
  const std::string digest = sha256(keyAuthorization);
  // sha256 returns an empty string on failure, which is caught here. The length must also agree
  // with the byte written below.
  if (digest.size() != 32) return fail("key authorization digest");
  std::string der;
  // Written by hand: 0x04 is the OCTET STRING tag and 0x20 the length 32, so with the digest the
  // value has 34 bytes.
  der += '\x04';
  der += '\x20';
  der += digest;
  using ObjectPtr = std::unique_ptr<ASN1_OBJECT, ossl::Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
  using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, ossl::Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
  // The 1 accepts only the dotted form, with no lookup by name.
  ObjectPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  OctetsPtr value(ASN1_OCTET_STRING_new());
  if (!oid || !value || ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(der.data()),
                                              static_cast<int>(der.size())) != 1)
    return ossl::failSSL("acmeIdentifier");
  // The 1 makes the extension critical. It copies the OID and the value, so both stay with their
  // owners here.
  ossl::ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!ext) return ossl::failSSL("acmeIdentifier");
  return ext;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the zero EVP_EncodeBlock appends.
  // For 32 bytes that is 4 * 11 + 1 = 45; the 44 characters written lose one "=" and 43 remain.
  // Empty input gives an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Leaves the source with a null key, which its destructor may pass to EVP_PKEY_free.
ECKey::ECKey(ECKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)), jwk_(std::move(o.jwk_)) {}
ECKey& ECKey::operator=(ECKey&& o) noexcept {
  // Without this test a self-move would free the key and then keep the dangling pointer.
  if (this != &o) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(o.key_, nullptr);
    jwk_ = std::move(o.jwk_);
  }
  return *this;
}
ECKey::~ECKey() { EVP_PKEY_free(key_); }

// Takes ownership of raw at once, so each failure below frees it and callers must not.
Result<ECKey> ECKey::adopt(EVP_PKEY* raw) {
  ossl::PKeyPtr key(raw);
  if (!isP256(key.get())) return fail("not an ECDSA P-256 key");
  auto x = coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return fail(x.error());
  auto y = coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return fail(y.error());
  // The thumbprint is a hash of exactly this text. RFC 7638 wants these members in alphabetical
  // order without spaces; another order or spacing would change every key authorization.
  std::string jwk =
      fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", Base64URL(*x), Base64URL(*y));
  return ECKey(key.release(), std::move(jwk));
}

Result<ECKey> ECKey::Generate() {
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return ossl::failSSL("generate key");
  return adopt(key);
}

Result<ECKey> ECKey::FromPEM(std::string_view pem) {
  ERR_clear_error();
  auto in = ossl::memoryReader(pem);
  // The callback refuses to give a passphrase, so an encrypted key fails instead of making OpenSSL
  // prompt on the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr);
  if (!key) return ossl::failSSL("private key");
  return adopt(key);
}

Result<std::string> ECKey::PEM() const {
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the private key is written unencrypted.
  if (!out || PEM_write_bio_PrivateKey(out.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return ossl::failSSL("marshal key");
  return ossl::memoryContents(out.get());
}

std::string ECKey::Thumbprint() const { return Base64URL(sha256(jwk_)); }

Result<std::string> ECKey::Sign(std::string_view data) const {
  using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, ossl::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
  using SigPtr = std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
  ERR_clear_error();
  MDCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return ossl::failSSL("sign");
  std::string der(len, '\0');
  // Sets len to the size really written, which may be smaller than the buffer, so the parsing
  // below goes by len and not by der.size().
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return ossl::failSSL("sign");
  // OpenSSL gives the DER SEQUENCE { r, s }; JWS wants both as fixed-size
  // big-endian integers side by side.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return ossl::failSSL("sign");
  std::string raw(2 * kCoordinateBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // A short r or s is padded on the left, so s starts at byte 32 whatever their values.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kCoordinateBytes) != kCoordinateBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kCoordinateBytes, kCoordinateBytes) != kCoordinateBytes)
    return ossl::failSSL("sign");
  return raw;
}

Result<std::string> SignJWS(const ECKey& key, std::string_view protectedHeader, std::string_view payload) {
  const std::string header64 = Base64URL(protectedHeader);
  const std::string payload64 = Base64URL(payload);
  // The signature covers the two encoded parts joined by a dot. The same strings go into the
  // result, so the receiver checks exactly the bytes that were signed.
  auto sig = key.Sign(header64 + "." + payload64);
  if (!sig) return fail(sig.error());
  return fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", header64, payload64,
                     Base64URL(*sig));
}

Result<std::string> CertificateRequest(std::string_view domain, const ECKey& key) {
  using ReqPtr = std::unique_ptr<X509_REQ, ossl::Deleter<X509_REQ, X509_REQ_free>>;
  using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION) * s) {
                                    // Frees the extensions along with the stack, so what is pushed
                                    // must have no other owner.
                                    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                                  })>;
  ERR_clear_error();
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return ossl::failSSL("certificate request");
  if (auto r = setCommonName(X509_REQ_get_subject_name(req.get()), domain); !r) return fail(r.error());
  auto san = dnsAltName(domain);
  if (!san) return fail(san.error());
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  if (!exts || sk_X509_EXTENSION_push(exts.get(), san->get()) == 0) return ossl::failSSL("certificate request");
  // The stack owns the extension now; without the release it would be freed twice. Releasing
  // before the push succeeded would leak it on failure.
  san->release();
  // Signing comes last because it covers the name, key and extensions set before. It returns the
  // signature's length, hence the test for a positive value rather than 1.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    return ossl::failSSL("certificate request");
  unsigned char* der = nullptr;
  // With der null OpenSSL allocates the buffer, which is copied and then freed with OPENSSL_free.
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return ossl::failSSL("certificate request");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<std::shared_ptr<const tlsutil::CertifiedKey>> ChallengeCertificate(std::string_view domain,
                                                                         std::string_view keyAuthorization) {
  ERR_clear_error();
  // A new key for each challenge certificate; the account key is not involved.
  auto key = ECKey::Generate();
  if (!key) return fail(key.error());
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return ossl::failSSL("challenge certificate");
  ossl::BNPtr serial(BN_new());
  // 127 random bits keep the top bit of a 16-byte integer clear, so the serial is never negative.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return ossl::failSSL("challenge certificate");
  if (auto r = setCommonName(X509_get_subject_name(cert.get()), domain); !r) return fail(r.error());
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Issuer equals subject, as the certificate is self-signed; the subject must therefore be filled
  // in before this copy.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 7 * 86400) ||
      X509_set_pubkey(cert.get(), key->get()) != 1)
    return ossl::failSSL("challenge certificate");
  auto san = dnsAltName(domain);
  if (!san) return fail(san.error());
  auto ident = acmeIdentifier(keyAuthorization);
  if (!ident) return fail(ident.error());
  // X509_add_ext adds a copy, so san and ident keep their extensions and are not released, unlike
  // the push in CertificateRequest.
  if (X509_add_ext(cert.get(), san->get(), -1) != 1 || X509_add_ext(cert.get(), ident->get(), -1) != 1 ||
      X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0)
    return ossl::failSSL("challenge certificate");

  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return ossl::failSSL("challenge certificate");
  auto keyPEM = key->PEM();
  if (!keyPEM) return fail(keyPEM.error());
  // Certificate and key travel as PEM text, the form this CertifiedKey factory takes.
  return tlsutil::CertifiedKey::FromPEM(ossl::memoryContents(out.get()), *keyPEM);
}

}  // namespace vorlane::acme
