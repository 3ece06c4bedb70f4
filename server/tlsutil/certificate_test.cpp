#include "tlsutil/certificate.hpp"

#include <arpa/inet.h>

#include <openssl/pem.h>

#include "tlsutil/testing.hpp"

namespace vorlane::tlsutil {
namespace {
using namespace testutil;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 29 February, so that "ten years later" has to roll over to 1 March.
const system_clock::time_point kNow = sys_days{2024y / February / 29} + 12h + 34min + 56s;

time_t timeOf(const ASN1_TIME* t) {
  struct tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

std::string entry(X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // text form, with the encoded length: "192.0.2.1/4"
};

AltNames altNames(X509* cert) {
  AltNames out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    const auto* data = ASN1_STRING_get0_data(value);
    const int len = ASN1_STRING_length(value);
    if (type == GEN_DNS) out.dns.emplace_back(reinterpret_cast<const char*>(data), len);
    if (type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(len == 4 ? AF_INET : AF_INET6, data, text, sizeof text);
      out.ips.push_back(fmt::format("{}/{}", text, len));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(Fingerprint, IsLowercaseHexOfSHA256) {
  const std::string abc = "abc";
  EXPECT_EQ(Fingerprint(std::span(reinterpret_cast<const unsigned char*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GenerateSelfSigned, BuildsAServerCertificateOnAFreshP256Key) {
  auto pem = GenerateSelfSigned({}, {}, kNow);
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_THAT(pem->keyPEM, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(pem->certPEM, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  auto cert = parseCert(pem->certPEM);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(entry(X509_get_subject_name(cert.get()), NID_commonName), "vorlane");
  EXPECT_EQ(entry(X509_get_subject_name(cert.get()), NID_organizationName), "vorlane self-signed");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(pub);
  char curve[64] = {};
  size_t curveLen = 0;
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  EXPECT_EQ(EVP_PKEY_get_group_name(pub, curve, sizeof curve, &curveLen), 1);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "signed by its own key";

  EXPECT_EQ(timeOf(X509_get0_notBefore(cert.get())), system_clock::to_time_t(kNow - 1h));
  const auto tenYears = sys_days{2034y / March / 1} + 12h + 34min + 56s;
  EXPECT_EQ(timeOf(X509_get0_notAfter(cert.get())), system_clock::to_time_t(tenYears));

  ossl::BNPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  ossl::BNPtr limit(BN_new());
  BN_set_bit(limit.get(), 127);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LT(BN_cmp(serial.get(), limit.get()), 0) << "below 2^127";

  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  for (const int nid : {NID_key_usage, NID_basic_constraints}) {
    const int i = X509_get_ext_by_NID(cert.get(), nid, -1);
    ASSERT_GE(i, 0) << OBJ_nid2sn(nid);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), i)), 1) << OBJ_nid2sn(nid);
  }
}

TEST(GenerateSelfSigned, SerialsDiffer) {
  auto a = parseCert(makePair().certPEM);
  auto b = parseCert(makePair().certPEM);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
}

TEST(GenerateSelfSigned, AlternativeNames) {
  const std::vector<std::string> hosts = {
      "Vorlane.Example.COM", "trailing.dot.", "empty..label", "under_score", "*.wild",
      "-lead.example",       "trail-.example", "xn--bcher-kva.example", "localhost",
      "vorlane.example.com", std::string(63, 'a') + ".example", std::string(64, 'b') + ".example",
  };
  const std::vector<std::string> addrs = {
      "192.0.2.1", "::ffff:192.0.2.1", "fe80::1%eth0", "not-an-address", "[::1]", "2001:db8::7", "::1",
  };
  auto pem = GenerateSelfSigned(hosts, addrs, kNow);
  ASSERT_TRUE(pem) << pem.error().text();
  auto names = altNames(parseCert(pem->certPEM).get());
  EXPECT_THAT(names.dns, ElementsAre(std::string(63, 'a') + ".example", "localhost", "vorlane.example.com",
                                     "xn--bcher-kva.example"));
  EXPECT_THAT(names.ips, ElementsAre("192.0.2.1/4", "fe80::1/16", "2001:db8::7/16", "::1/16", "127.0.0.1/4"));
}

TEST(GenerateSelfSigned, LongHostNames) {
  // 253 bytes is the longest name; labels of 61 bytes keep each label valid.
  const std::string label(61, 'c');
  const std::string longest = label + "." + label + "." + label + "." + label + ".a";  // 4*62+1 = 249
  const std::string name253 = longest + ".bcd";                                       // 253
  const std::string name254 = longest + ".bcde";                                      // 254
  ASSERT_EQ(name253.size(), 253u);
  auto pem = GenerateSelfSigned(std::vector{name253, name254}, {}, kNow);
  ASSERT_TRUE(pem);
  EXPECT_THAT(altNames(parseCert(pem->certPEM).get()).dns, ElementsAre(name253, "localhost"));
}

TEST(CertifiedKey, FromPEM) {
  const PEMPair a = makePair();
  const PEMPair b = makePair();

  auto ok = CertifiedKey::FromPEM(a.certPEM, a.keyPEM);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->Fingerprint(), derFingerprint(parseCert(a.certPEM).get()));
  EXPECT_EQ(sk_X509_num((*ok)->Intermediates()), 0);

  // Leaf first, then the rest of the chain; other PEM blocks are skipped.
  auto chain = CertifiedKey::FromPEM(a.certPEM + a.keyPEM + b.certPEM, a.keyPEM);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ((*chain)->Fingerprint(), (*ok)->Fingerprint());
  EXPECT_EQ(sk_X509_num((*chain)->Intermediates()), 1);

  // An encrypted key is refused without asking for a pass phrase.
  ossl::BIOPtr keyIn = ossl::memoryReader(a.keyPEM);
  ossl::PKeyPtr pkey(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  ossl::BIOPtr enc(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(enc.get(), pkey.get(), EVP_aes_128_cbc(), "secret", 6, nullptr, nullptr), 1);
  const std::string encryptedKey = ossl::memoryContents(enc.get());

  // The traditional "EC PRIVATE KEY" form is read as well.
  unsigned char* der = nullptr;
  const int derLen = i2d_PrivateKey(pkey.get(), &der);
  ASSERT_GT(derLen, 0);
  ossl::BIOPtr traditional(BIO_new(BIO_s_mem()));
  PEM_write_bio(traditional.get(), "EC PRIVATE KEY", "", der, derLen);
  OPENSSL_free(der);
  auto ec = CertifiedKey::FromPEM(a.certPEM, ossl::memoryContents(traditional.get()));
  ASSERT_TRUE(ec) << ec.error().text();
  EXPECT_EQ((*ec)->Fingerprint(), (*ok)->Fingerprint());

  struct Case {
    const char* name;
    std::string cert, key, error;
  };
  const std::vector<Case> bad = {
      {"no certificate", "", a.keyPEM, "no certificate found"},
      {"no key", a.certPEM, "", "no private key found"},
      {"other key", a.certPEM, b.keyPEM, "private key does not match certificate"},
      {"truncated certificate", a.certPEM.substr(0, a.certPEM.size() / 2), a.keyPEM, "certificate: "},
      {"truncated key", a.certPEM, a.keyPEM.substr(0, a.keyPEM.size() - 30), "private key: "},
      {"encrypted key", a.certPEM, encryptedKey, "private key: encrypted keys are not supported"},
      {"certificate as key", a.certPEM, a.certPEM, "no private key found"},
  };
  for (const auto& c : bad) {
    auto r = CertifiedKey::FromPEM(c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), StartsWith(c.error)) << c.name;
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "failures leave no OpenSSL errors behind";
}

class SelfSignedTest : public TempDirTest {
 protected:
  fs::path dir() const { return root_ / "data" / "tls"; }
  fs::path crt() const { return dir() / "selfsigned.crt"; }
  fs::path key() const { return dir() / "selfsigned.key"; }
  Result<std::shared_ptr<const CertifiedKey>> load(system_clock::time_point now = kNow,
                                                   std::vector<std::string> addrs = {}) {
    return LoadOrCreateSelfSigned(root_ / "data", {}, addrs, now);
  }
};

TEST_F(SelfSignedTest, FirstStartWritesPrivateFilesAndLaterStartsReuseThem) {
  const mode_t old = ::umask(0);
  auto first = load();
  ::umask(old);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(modeOf(dir()), 0700);
  EXPECT_EQ(modeOf(key()), 0600);
  EXPECT_EQ(modeOf(crt()), 0644);
  EXPECT_EQ((*first)->Fingerprint(), derFingerprint(parseCert(readText(crt())).get()));
  const std::string keyText = readText(key());
  EXPECT_THAT(keyText, StartsWith("-----BEGIN PRIVATE KEY-----"));

  // A later start, with other addresses and a year later, keeps the pair.
  auto second = load(kNow + 24h * 365, {"198.51.100.7"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->Fingerprint(), (*first)->Fingerprint());
  EXPECT_EQ(readText(key()), keyText);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 2) << "no temporary files are left behind";
}

TEST_F(SelfSignedTest, ReplacedOnlyWhenExpiringWithinADay) {
  struct Case {
    hours leftAtStart;
    bool replaced;
  };
  for (const auto& c : {Case{12h, true}, Case{23h, true}, Case{25h, false}, Case{24h * 400, false}}) {
    fs::remove_all(dir());
    // Made ten years before the start, plus what is left.
    const auto made = sys_days{2014y / June / 15} + c.leftAtStart;
    const auto start = sys_days{2024y / June / 15};
    auto old = load(made);
    ASSERT_TRUE(old) << old.error().text();
    auto now = load(start);
    ASSERT_TRUE(now) << now.error().text();
    EXPECT_EQ((*now)->Fingerprint() != (*old)->Fingerprint(), c.replaced) << c.leftAtStart.count() << "h";
  }
}

TEST_F(SelfSignedTest, DamagedPairStopsTheStartAndIsKept) {
  auto good = load();
  ASSERT_TRUE(good);
  const std::string crtText = readText(crt());
  const std::string keyText = readText(key());
  const PEMPair other = makePair();

  struct Case {
    const char* name;
    std::string crt, key;
  };
  const std::vector<Case> cases = {
      {"truncated key", crtText, keyText.substr(0, keyText.size() / 2)},
      {"empty key", crtText, ""},
      {"key of another certificate", crtText, other.keyPEM},
      {"garbage certificate", "not a certificate\n", keyText},
  };
  for (const auto& c : cases) {
    writeText(crt(), c.crt);
    writeText(key(), c.key);
    auto r = load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(),
                StartsWith(fmt::format("tlsutil: load self-signed certificate (delete {} to regenerate): ",
                                       crt().string())))
        << c.name;
    EXPECT_EQ(readText(crt()), c.crt) << c.name;
    EXPECT_EQ(readText(key()), c.key) << c.name;
  }
}

TEST_F(SelfSignedTest, MissingHalfIsRegenerated) {
  auto first = load();
  ASSERT_TRUE(first);
  fs::remove(crt());
  auto second = load();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE((*second)->Fingerprint(), (*first)->Fingerprint());
  EXPECT_EQ((*second)->Fingerprint(), derFingerprint(parseCert(readText(crt())).get()));
}

}  // namespace
}  // namespace vorlane::tlsutil
