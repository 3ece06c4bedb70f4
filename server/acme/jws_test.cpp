#include "acme/jws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "tlsutil/ossl.hpp"

namespace vorlane::acme {
namespace {
namespace ossl = tlsutil::ossl;
using ::testing::ElementsAre;

// A fixed account key; its JWK and thumbprint below were computed with the
// openssl command line (the public key's X and Y, base64url, SHA-256 of the JWK).
constexpr std::string_view kKeyPEM = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQggQlPEk8Dnw3J6IsM
dYpcl7C52OE9HTUwJMabUu3qzzOhRANCAATiSYqQGymZpi+jB8opO+GUjv2hPWJo
i7uh0lU0/q7FmLAH6BY8kNIiA9epu4ZOuL+ZHfCf4A1aQAVObar0l2hP
-----END PRIVATE KEY-----
)";
constexpr std::string_view kJWK =
    R"({"crv":"P-256","kty":"EC","x":"4kmKkBspmaYvowfKKTvhlI79oT1iaIu7odJVNP6uxZg","y":"sAfoFjyQ0iID16m7hk64v5kd8J_gDVpABU5tqvSXaE8"})";
constexpr std::string_view kThumbprint = "rEj48-Kphn2LSt5J-c1Na5SC7J_eyYfErPJkNQ0Wy5w";

std::string decode64URL(std::string_view text) {
  std::string std64(text);
  for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (std64.size() % 4) std64 += '=';
  std::string out(std64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(std64.data()), static_cast<int>(std64.size()));
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n) - (std64.size() - text.size()));  // padding decodes to zero bytes
  return out;
}

// The value of "name":"..." in a flat JSON text.
std::string member(std::string_view json, std::string_view name) {
  const std::string key = fmt::format(R"("{}":")", name);
  const size_t at = json.find(key);
  if (at == std::string_view::npos) return {};
  const size_t start = at + key.size();
  return std::string(json.substr(start, json.find('"', start) - start));
}

bool verifyRaw(EVP_PKEY* key, std::string_view data, std::string_view raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<size_t>(len), reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

TEST(Base64URL, UsesTheURLAlphabetWithoutPadding) {
  EXPECT_EQ(Base64URL(""), "");
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("fo"), "Zm8");
  EXPECT_EQ(Base64URL("foo"), "Zm9v");
  EXPECT_EQ(Base64URL("\xfb\xff\xbf"), "-_-_");
}

TEST(ECKey, JWKAndThumbprintMatchOpenSSLsView) {
  auto key = ECKey::FromPEM(kKeyPEM);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->JWK(), kJWK);
  EXPECT_EQ(key->Thumbprint(), kThumbprint);

  // The PEM it writes loads back to the same key.
  auto pem = key->PEM();
  ASSERT_TRUE(pem);
  auto again = ECKey::FromPEM(*pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JWK(), kJWK);

  auto rsa = EVP_RSA_gen(2048);
  ossl::BIOPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), rsa, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(rsa);
  EXPECT_FALSE(ECKey::FromPEM(ossl::memoryContents(out.get()))) << "only P-256 account keys";
}

TEST(SignJWS, FlattenedES256WithRawSignature) {
  auto key = ECKey::FromPEM(kKeyPEM);
  ASSERT_TRUE(key);
  const std::string header = R"({"alg":"ES256","kid":"https://ca/acct/1","nonce":"n1","url":"https://ca/order"})";
  for (const std::string_view payload : {std::string_view(R"({"csr":"abc"})"), std::string_view()}) {
    auto jws = SignJWS(*key, header, payload);
    ASSERT_TRUE(jws) << jws.error().text();
    const std::string protected64 = member(*jws, "protected");
    const std::string payload64 = member(*jws, "payload");
    EXPECT_EQ(protected64, Base64URL(header));
    EXPECT_EQ(payload64, Base64URL(payload)) << "POST-as-GET sends an empty payload";
    const std::string sig = member(*jws, "signature");
    EXPECT_EQ(sig.size(), 86u) << "64 bytes r||s, not DER";
    EXPECT_TRUE(verifyRaw(key->get(), protected64 + "." + payload64, decode64URL(sig)));
    EXPECT_FALSE(verifyRaw(key->get(), protected64 + ".x" + payload64, decode64URL(sig)));
  }
}

std::vector<std::string> dnsNames(const STACK_OF(GENERAL_NAME) * names) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     ASN1_STRING_length(gn->d.dNSName));
  }
  return out;
}

TEST(CertificateRequest, NamesTheDomainAndIsSignedByTheKey) {
  auto key = ECKey::Generate();
  ASSERT_TRUE(key);
  auto der = CertificateRequest("voice.example.org", *key);
  ASSERT_TRUE(der) << der.error().text();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_THAT(dnsNames(names), ElementsAre("voice.example.org"));
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(ChallengeCertificate, CarriesTheCriticalACMEIdentifier) {
  const std::string keyAuth = std::string(kThumbprint) + ".token";
  auto cert = ChallengeCertificate("voice.example.org", "tok." + keyAuth);
  ASSERT_TRUE(cert) << cert.error().text();
  X509* leaf = (*cert)->Leaf();

  // id-pe-acmeIdentifier, critical, holding OCTET STRING (32 bytes) of the digest.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int at = X509_get_ext_by_OBJ(leaf, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(leaf, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  unsigned char digest[32];
  const std::string input = "tok." + keyAuth;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  EXPECT_EQ(bytes, std::string("\x04\x20", 2) + std::string(reinterpret_cast<const char*>(digest), 32));

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_THAT(dnsNames(names), ElementsAre("voice.example.org"));
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_check_private_key(leaf, (*cert)->Key()), 1);
}

}  // namespace
}  // namespace vorlane::acme
