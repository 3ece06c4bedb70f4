#include "tlsutil/certificate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

#include <openssl/pem.h>

#include "fsperm/fsperm.hpp"
#include "tlsutil/ossl.hpp"

namespace vorlane::tlsutil {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Sentinel ErrNotExist{"no such file or directory"};

// Certificate and key files are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxPEMFile = 1 << 20;

Result<std::string> readFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(Error(ErrNotExist).wrap(fmt::format("open {}", path.string())));
    return fail("open {}: {}", path.string(), std::generic_category().message(errno));
  }
  std::string data;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("read {}: {}", path.string(), std::generic_category().message(err));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
    if (data.size() > kMaxPEMFile) {
      ::close(fd);
      return fail("read {}: file larger than {} bytes", path.string(), kMaxPEMFile);
    }
  }
  ::close(fd);
  return data;
}

std::string lowerHex(std::span<const unsigned char> bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// X509_digest hashes the DER encoding, which is what Fingerprint(der) does.
std::string fingerprintOf(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md.data(), &len) != 1) {
    ossl::drainErrors();
    return {};
  }
  return lowerHex(std::span(md.data(), len));
}

// Whether the PEM reader stopped because no further block was there (the normal
// end of a file) rather than on a damaged block.
bool reachedEndOfPEM() {
  const unsigned long last = ERR_peek_last_error();
  return ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
}

// Never prompts for a pass phrase: an encrypted key cannot be used unattended.
int refusePassphrase(char*, int, int, void*) { return -1; }

// DNS labels of letters, digits and inner hyphens, 1 to 63 bytes each, 253 in all.
bool validDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string> certificateDNSNames(std::span<const std::string> hosts) {
  std::vector<std::string> names{"localhost"};
  for (const auto& h : hosts) {
    if (!validDNSName(h)) continue;
    std::string lower = h;
    std::ranges::transform(lower, lower.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    names.push_back(std::move(lower));
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The address in its binary form: 4 bytes for IPv4 (IPv4-mapped IPv6 included),
// 16 for IPv6; empty when the text is not an address. A zone ("%eth0") is dropped.
std::string addressBytes(std::string_view text) {
  const std::string addr(text.substr(0, text.find('%')));
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, addr.c_str(), buf.data()) == 1) return std::string(buf.begin(), buf.begin() + 4);
  if (inet_pton(AF_INET6, addr.c_str(), buf.data()) != 1) return {};
  in6_addr a6{};
  std::copy(buf.begin(), buf.end(), a6.s6_addr);
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return std::string(buf.begin() + 12, buf.end());
  return std::string(buf.begin(), buf.end());
}

std::vector<std::string> certificateAddresses(std::span<const std::string> addrs) {
  std::vector<std::string> texts(addrs.begin(), addrs.end());
  texts.emplace_back("127.0.0.1");
  texts.emplace_back("::1");
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string bytes = addressBytes(t);
    if (bytes.empty() || std::ranges::find(out, bytes) != out.end()) continue;
    out.push_back(std::move(bytes));
  }
  return out;
}

Result<> addSubjectAltNames(X509* cert, std::span<const std::string> hosts,
                            std::span<const std::string> addrs) {
  ossl::GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) return ossl::failSSL("subject alternative names");
  auto add = [&](int type, const std::string& value) -> bool {
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!s || !gn || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
      ASN1_STRING_free(s);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, s);
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  for (const auto& dns : certificateDNSNames(hosts))
    if (!add(GEN_DNS, dns)) return ossl::failSSL("subject alternative names");
  for (const auto& ip : certificateAddresses(addrs))
    if (!add(GEN_IPADD, ip)) return ossl::failSSL("subject alternative names");
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return ossl::failSSL("subject alternative names");
  return {};
}

Result<> addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ossl::ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return ossl::failSSL(OBJ_nid2sn(nid));
  return {};
}

// The same calendar date and time `years` later; a 29 February that does not
// exist in the target year rolls over to 1 March.
std::chrono::system_clock::time_point addYears(std::chrono::system_clock::time_point t, int years) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const year_month_day first{ymd.year() + std::chrono::years(years), ymd.month(), std::chrono::day(1)};
  return sys_days(first) + days(static_cast<unsigned>(ymd.day()) - 1) + (t - day);
}

Result<> setValidity(X509* cert, std::chrono::system_clock::time_point now) {
  const time_t notBefore = std::chrono::system_clock::to_time_t(now - 1h);
  const time_t notAfter = std::chrono::system_clock::to_time_t(addYears(now, 10));
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), notBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), notAfter))
    return ossl::failSSL("validity");
  return {};
}

Result<> setSubject(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
  };
  if (!add("O", "vorlane self-signed") || !add("CN", "vorlane")) return ossl::failSSL("subject");
  if (X509_set_issuer_name(cert, name) != 1) return ossl::failSSL("issuer");
  return {};
}

// A serial number drawn uniformly from [0, 2^127).
Result<> setRandomSerial(X509* cert) {
  ossl::BNPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)))
    return ossl::failSSL("tlsutil: serial");
  return {};
}

}  // namespace

std::string Fingerprint(std::span<const unsigned char> der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    ossl::drainErrors();
    return {};
  }
  return lowerHex(std::span(md.data(), len));
}

struct CertifiedKey::Parts {
  ossl::X509Ptr leaf;
  ossl::X509StackPtr intermediates;
  ossl::PKeyPtr key;
};

CertifiedKey::CertifiedKey(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)), fingerprint_(fingerprintOf(parts_->leaf.get())) {}
CertifiedKey::~CertifiedKey() = default;

X509* CertifiedKey::Leaf() const { return parts_->leaf.get(); }
STACK_OF(X509) * CertifiedKey::Intermediates() const { return parts_->intermediates.get(); }
EVP_PKEY* CertifiedKey::Key() const { return parts_->key.get(); }

namespace {

// Every "CERTIFICATE" block in order, leaf first; other blocks are skipped.
Result<> parseChain(std::string_view pem, CertifiedKey::Parts& parts) {
  parts.intermediates.reset(sk_X509_new_null());
  if (!parts.intermediates) return ossl::failSSL("certificate chain");
  ossl::BIOPtr in = ossl::memoryReader(pem);
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, refusePassphrase, nullptr)) {
    if (!parts.leaf) {
      parts.leaf.reset(cert);
    } else if (sk_X509_push(parts.intermediates.get(), cert) == 0) {
      X509_free(cert);
      return ossl::failSSL("certificate chain");
    }
  }
  if (!reachedEndOfPEM()) return ossl::failSSL("certificate");
  ERR_clear_error();
  if (!parts.leaf) return fail("no certificate found");
  return {};
}

// The first block named "PRIVATE KEY" or "<type> PRIVATE KEY". Encrypted keys are
// refused: the server starts unattended and has no pass phrase to give.
Result<ossl::PKeyPtr> parsePrivateKey(std::string_view pem) {
  ossl::BIOPtr in = ossl::memoryReader(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      if (!reachedEndOfPEM()) return ossl::failSSL("private key");
      ERR_clear_error();
      return fail("no private key found");
    }
    const std::string blockName = name;
    const bool encryptedHeader = std::string_view(header).find("ENCRYPTED") != std::string_view::npos;
    const unsigned char* p = data;
    const bool isKey = blockName == "PRIVATE KEY" || blockName.ends_with(" PRIVATE KEY");
    const bool encrypted = blockName == "ENCRYPTED PRIVATE KEY" || encryptedHeader;
    ossl::PKeyPtr key(isKey && !encrypted ? d2i_AutoPrivateKey(nullptr, &p, len) : nullptr);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!isKey) continue;
    if (encrypted) return fail("private key: encrypted keys are not supported");
    if (!key) return ossl::failSSL("private key");
    return key;
  }
}

Result<std::shared_ptr<const CertifiedKey>> assemble(std::unique_ptr<CertifiedKey::Parts> parts) {
  if (X509_check_private_key(parts->leaf.get(), parts->key.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match certificate");
  }
  return std::make_shared<const CertifiedKey>(std::move(parts));
}

}  // namespace

Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::FromPEM(std::string_view chainPEM,
                                                                 std::string_view keyPEM) {
  if (chainPEM.size() > INT_MAX || keyPEM.size() > INT_MAX) return fail("PEM text too large");
  ERR_clear_error();
  auto parts = std::make_unique<Parts>();
  if (auto r = parseChain(chainPEM, *parts); !r) return fail(r.error());
  auto key = parsePrivateKey(keyPEM);
  if (!key) return fail(key.error());
  parts->key = std::move(*key);
  return assemble(std::move(parts));
}

Result<std::shared_ptr<const CertifiedKey>> LoadKeyPair(const fs::path& certFile,
                                                       const fs::path& keyFile) {
  auto chainText = readFile(certFile);
  if (!chainText) return fail(chainText.error());
  auto keyText = readFile(keyFile);
  if (!keyText) return fail(keyText.error());

  ERR_clear_error();
  auto parts = std::make_unique<CertifiedKey::Parts>();
  if (auto r = parseChain(*chainText, *parts); !r) return fail(r.error().wrap(certFile.string()));
  auto key = parsePrivateKey(*keyText);
  if (!key) return fail(key.error().wrap(keyFile.string()));
  parts->key = std::move(*key);
  auto pair = assemble(std::move(parts));
  if (!pair) return fail(pair.error().wrap(keyFile.string()));
  return pair;
}

bool IsNotExist(const Error& e) { return e.is(ErrNotExist); }

Result<PEMPair> GenerateSelfSigned(std::span<const std::string> hosts,
                                   std::span<const std::string> addrs,
                                   std::chrono::system_clock::time_point now) {
  ERR_clear_error();
  ossl::PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return ossl::failSSL("tlsutil: generate key");

  ossl::X509Ptr cert(X509_new());
  if (!cert) return ossl::failSSL("tlsutil: create certificate");
  if (auto r = setRandomSerial(cert.get()); !r) return fail(r.error());
  auto build = [&]() -> Result<> {
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return ossl::failSSL("version");
    if (auto r = setSubject(cert.get()); !r) return r;
    if (auto r = setValidity(cert.get(), now); !r) return r;
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return ossl::failSSL("public key");
    if (auto r = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !r) return r;
    if (auto r = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !r) return r;
    if (auto r = addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !r) return r;
    if (auto r = addSubjectAltNames(cert.get(), hosts, addrs); !r) return r;
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return ossl::failSSL("sign");
    return {};
  };
  if (auto r = build(); !r) return fail(r.error().wrap("tlsutil: create certificate"));

  PEMPair out;
  ossl::BIOPtr certOut(BIO_new(BIO_s_mem()));
  if (!certOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1)
    return ossl::failSSL("tlsutil: create certificate");
  out.certPEM = ossl::memoryContents(certOut.get());
  ossl::BIOPtr keyOut(BIO_new(BIO_s_mem()));
  if (!keyOut || PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return ossl::failSSL("tlsutil: marshal key");
  out.keyPEM = ossl::memoryContents(keyOut.get());
  return out;
}

Result<std::shared_ptr<const CertifiedKey>> LoadOrCreateSelfSigned(
    const fs::path& dataDir, std::span<const std::string> hosts, std::span<const std::string> addrs,
    std::chrono::system_clock::time_point now) {
  const fs::path dir = dataDir / "tls";
  const fs::path certFile = dir / "selfsigned.crt";
  const fs::path keyFile = dir / "selfsigned.key";

  auto existing = LoadKeyPair(certFile, keyFile);
  if (!existing && !IsNotExist(existing.error()))
    return fail("tlsutil: load self-signed certificate (delete {} to regenerate): {}",
                certFile.string(), existing.error());
  if (existing) {
    const time_t renewBefore = std::chrono::system_clock::to_time_t(now + 24h);
    if (ASN1_TIME_cmp_time_t(X509_get0_notAfter((*existing)->Leaf()), renewBefore) > 0) return existing;
    ERR_clear_error();
  }

  auto pem = GenerateSelfSigned(hosts, addrs, now);
  if (!pem) return fail(pem.error());
  if (auto r = fsperm::MkdirPrivate(dir); !r) return fail(r.error().wrap("tlsutil"));
  if (auto r = fsperm::WriteFile(keyFile, pem->keyPEM); !r) return fail(r.error().wrap("tlsutil"));
  // The certificate is public: clients and administrators read its fingerprint.
  if (auto r = fsperm::WriteFile(certFile, pem->certPEM); !r) return fail(r.error().wrap("tlsutil"));
  if (::chmod(certFile.c_str(), 0644) != 0)
    return fail("tlsutil: write {}: {}", certFile.string(), std::generic_category().message(errno));
  auto pair = CertifiedKey::FromPEM(pem->certPEM, pem->keyPEM);
  if (!pair) return fail(pair.error().wrap("tlsutil"));
  return pair;
}

}  // namespace vorlane::tlsutil
