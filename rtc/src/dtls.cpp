#include "vorlane/rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vorlane::rtc {

namespace {

struct DigestName {
  std::string_view sdp;
  const char* openssl;
  size_t size;
};
constexpr std::array<DigestName, 5> kDigests = {{
    {"sha-1", "SHA1", 20},
    {"sha-224", "SHA224", 28},
    {"sha-256", "SHA256", 32},
    {"sha-384", "SHA384", 48},
    {"sha-512", "SHA512", 64},
}};

const DigestName* FindDigest(std::string_view sdp_name) {
  for (const auto& d : kDigests) {
    if (d.sdp == sdp_name) return &d;
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of the oldest queued OpenSSL error (or `fallback`), clearing the queue
// so that it cannot leak into another connection handled on this thread.
std::string TakeOpenSslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text = buf;
  }
  ERR_clear_error();
  return text;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Our ClientHello offers ECDSA and RSA suites (browsers may hold either kind of
// certificate); as a server we hold ECDSA, so only those can be chosen.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA";
// Preference order: GCM first (faster in libsrtp and authenticated as a whole).
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr const char* kExporterLabel = "EXTRACTOR-dtls_srtp";
// Bounds what a peer can make us reassemble for its certificate chain.
constexpr long kMaxPeerCertificateBytes = 16 * 1024;

int TransportIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// ---- Fingerprint ----

Result<Fingerprint> Fingerprint::Parse(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return fail("dtls: fingerprint {} has no hash function", text.substr(0, 32));
  std::string algorithm(text.substr(0, space));
  std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const DigestName* digest = FindDigest(algorithm);
  if (!digest) return fail("dtls: unsupported fingerprint hash function {}", algorithm.substr(0, 16));

  std::string_view hex = text.substr(space + 1);
  while (!hex.empty() && hex.front() == ' ') hex.remove_prefix(1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\r')) hex.remove_suffix(1);
  Fingerprint fp;
  fp.algorithm = std::move(algorithm);
  // Pairs of hex digits separated by colons.
  if (hex.size() != digest->size * 3 - 1) return fail("dtls: {} fingerprint has the wrong length", fp.algorithm);
  for (size_t i = 0; i < hex.size(); i += 3) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) {
      return fail("dtls: fingerprint is not colon-separated hex");
    }
    fp.digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return fp;
}

std::string Fingerprint::ToString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s = algorithm;
  s.push_back(' ');
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) s.push_back(':');
    s.push_back(kDigits[digest[i] >> 4]);
    s.push_back(kDigits[digest[i] & 15]);
  }
  return s;
}

// ---- certificate ----

struct DtlsCertificate::Impl {
  PkeyPtr key;
  X509Ptr cert;
  CtxPtr ctx;  // shared by every transport: both roles, one identity
  Fingerprint fingerprint;
};

namespace {

int VerifyPeerFingerprint(X509_STORE_CTX* store, void*);

Result<CtxPtr> NewContext(EVP_PKEY* key, X509* cert) {
  CtxPtr ctx(SSL_CTX_new(DTLS_method()));
  if (!ctx) return fail("dtls: {}", TakeOpenSslError("cannot create context"));
  SSL_CTX* c = ctx.get();
  if (!SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) ||
      SSL_CTX_use_certificate(c, cert) != 1 || SSL_CTX_use_PrivateKey(c, key) != 1 ||
      SSL_CTX_check_private_key(c) != 1 || SSL_CTX_set_cipher_list(c, kCipherList) != 1 ||
      SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") != 1 ||
      SSL_CTX_set_tlsext_use_srtp(c, kSrtpProfiles) != 0) {  // this one returns 0 on success
    return fail("dtls: configure context: {}", TakeOpenSslError("failed"));
  }
  SSL_CTX_set_options(c, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Both roles demand the peer's certificate; its chain is not checked against any
  // authority, only its fingerprint against the remote description.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, VerifyPeerFingerprint, nullptr);
  SSL_CTX_set_max_cert_list(c, kMaxPeerCertificateBytes);
  return ctx;
}

}  // namespace

DtlsCertificate::DtlsCertificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsCertificate::~DtlsCertificate() = default;
const Fingerprint& DtlsCertificate::fingerprint() const { return impl_->fingerprint; }

Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::Generate() {
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  if (!impl->key) return fail("dtls: generate key: {}", TakeOpenSslError("failed"));

  impl->cert.reset(X509_new());
  X509* x = impl->cert.get();
  BnPtr serial(BN_new());
  bool ok = x && serial && X509_set_version(x, 2) == 1 && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr &&
            // Valid from a day ago (clock skew) for a year; peers pin the
            // fingerprint rather than checking dates.
            X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600) != nullptr;
  if (ok) {
    X509_NAME* name = X509_get_subject_name(x);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vorlane"), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, impl->key.get()) == 1 &&
         X509_sign(x, impl->key.get(), EVP_sha256()) > 0;
  }
  if (!ok) return fail("dtls: build certificate: {}", TakeOpenSslError("failed"));

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (X509_digest(x, EVP_sha256(), md, &md_len) != 1) return fail("dtls: fingerprint: {}", TakeOpenSslError("failed"));
  impl->fingerprint = Fingerprint{"sha-256", std::vector<uint8_t>(md, md + md_len)};

  auto ctx = NewContext(impl->key.get(), x);
  if (!ctx) return std::unexpected(ctx.error());
  impl->ctx = std::move(*ctx);
  return std::shared_ptr<const DtlsCertificate>(new DtlsCertificate(std::move(impl)));
}

// ---- transport ----

std::string_view ToString(DtlsState s) {
  switch (s) {
    case DtlsState::kNew: return "new";
    case DtlsState::kConnecting: return "connecting";
    case DtlsState::kConnected: return "connected";
    case DtlsState::kFailed: return "failed";
    case DtlsState::kClosed: return "closed";
  }
  return "unknown";
}

struct DtlsTransport::Impl {
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // memory BIO holding the one datagram being processed
  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }

  static DtlsTransport* From(SSL* ssl) { return static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, TransportIndex())); }

  // A write BIO that hands every write, which OpenSSL makes once per datagram, to
  // the transport's send callback as one datagram. A memory BIO would merge them.
  static BIO_METHOD* DatagramMethod() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorlane dtls datagrams");
      BIO_meth_set_write(m, [](BIO* bio, const char* data, int len) -> int {
        auto* t = static_cast<DtlsTransport*>(BIO_get_data(bio));
        if (t && len > 0) t->send_(std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
        return len;
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
        switch (cmd) {
          case BIO_CTRL_FLUSH: return 1;
          case BIO_CTRL_WPENDING:
          case BIO_CTRL_PENDING: return 0;
          default: return 0;  // no MTU queries, no peer address, nothing else
        }
      });
      BIO_meth_set_create(m, [](BIO* bio) -> int {
        BIO_set_init(bio, 1);
        return 1;
      });
      return m;
    }();
    return method;
  }

  // OpenSSL asks for the next retransmission time-out here: 0 when a flight
  // starts, the previous value when it retransmits. The transport records the
  // value so that NextTimeout can report it on the caller's clock.
  static unsigned int TimerCallback(SSL* ssl, unsigned int previous_us) {
    DtlsTransport* t = From(ssl);
    if (!t) return 1'000'000;
    using std::chrono::microseconds;
    if (previous_us == 0) {
      t->timeout_ = std::chrono::duration_cast<microseconds>(t->config_.initial_retransmit);
    } else {
      t->timeout_ = std::min(t->timeout_ * 2, std::chrono::duration_cast<microseconds>(t->config_.max_retransmit));
    }
    t->timer_restarted_ = true;
    return static_cast<unsigned int>(t->timeout_.count());
  }

  // Accepts the peer's certificate only when its digest matches the fingerprint
  // of the remote description.
  static int VerifyFingerprint(X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    DtlsTransport* t = ssl ? From(ssl) : nullptr;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!t || !cert) return 0;
    const Fingerprint& want = t->config_.remote_fingerprint;
    const DigestName* digest = FindDigest(want.algorithm);
    const EVP_MD* md = digest ? EVP_get_digestbyname(digest->openssl) : nullptr;
    unsigned char got[EVP_MAX_MD_SIZE];
    unsigned int got_len = 0;
    if (md && X509_digest(cert, md, got, &got_len) == 1 && got_len == want.digest.size() &&
        CRYPTO_memcmp(got, want.digest.data(), got_len) == 0) {
      return 1;
    }
    t->fingerprint_mismatch_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
};

namespace {

int VerifyPeerFingerprint(X509_STORE_CTX* store, void*) { return DtlsTransport::Impl::VerifyFingerprint(store); }

}  // namespace

DtlsTransport::DtlsTransport(std::shared_ptr<const DtlsCertificate> certificate, DtlsConfig config, SendDatagram send)
    : certificate_(std::move(certificate)), config_(std::move(config)), send_(std::move(send)),
      impl_(std::make_unique<Impl>()) {}

DtlsTransport::~DtlsTransport() = default;

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::Create(std::shared_ptr<const DtlsCertificate> certificate,
                                                             DtlsConfig config, SendDatagram send) {
  if (!certificate) return fail("dtls: no certificate");
  if (!send) return fail("dtls: no send callback");
  if (!FindDigest(config.remote_fingerprint.algorithm) || config.remote_fingerprint.digest.empty()) {
    return fail("dtls: no usable remote fingerprint");
  }
  if (config.mtu < 256 || config.mtu > 65507) return fail("dtls: MTU {} outside 256..65507", config.mtu);
  if (config.initial_retransmit.count() <= 0 || config.max_retransmit < config.initial_retransmit ||
      config.max_retransmit > std::chrono::seconds(60)) {
    return fail("dtls: invalid retransmission time-outs");
  }
  ERR_clear_error();
  std::unique_ptr<DtlsTransport> t(new DtlsTransport(std::move(certificate), std::move(config), std::move(send)));
  Impl& impl = *t->impl_;
  impl.ssl = SSL_new(t->certificate_->impl().ctx.get());
  if (!impl.ssl) return fail("dtls: {}", TakeOpenSslError("cannot create connection"));
  SSL_set_ex_data(impl.ssl, TransportIndex(), t.get());

  impl.rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(Impl::DatagramMethod());
  if (!impl.rbio || !wbio) {
    BIO_free(impl.rbio);
    BIO_free(wbio);
    impl.rbio = nullptr;
    return fail("dtls: {}", TakeOpenSslError("cannot create BIO"));
  }
  BIO_set_mem_eof_return(impl.rbio, -1);  // an empty read means "try again", not end of stream
  BIO_set_data(wbio, t.get());
  SSL_set_bio(impl.ssl, impl.rbio, wbio);

  if (SSL_set_mtu(impl.ssl, static_cast<long>(t->config_.mtu)) == 0) {
    return fail("dtls: set MTU: {}", TakeOpenSslError("refused"));
  }
  std::string profiles;
  for (SrtpProfile p : t->config_.srtp_profiles) {
    if (!profiles.empty()) profiles.push_back(':');
    profiles += ToString(p);
  }
  if (profiles.empty() || SSL_set_tlsext_use_srtp(impl.ssl, profiles.c_str()) != 0) {  // 0 is success
    return fail("dtls: set SRTP profiles: {}", TakeOpenSslError("refused"));
  }
  DTLS_set_timer_cb(impl.ssl, Impl::TimerCallback);
  if (t->config_.role == DtlsRole::kClient) {
    SSL_set_connect_state(impl.ssl);
  } else {
    SSL_set_accept_state(impl.ssl);
  }
  return t;
}

void DtlsTransport::Start(Clock::time_point now) {
  if (state_ != DtlsState::kNew) return;
  state_ = DtlsState::kConnecting;
  if (config_.role == DtlsRole::kClient) Advance(now);
}

void DtlsTransport::HandleDatagram(std::span<const uint8_t> datagram, Clock::time_point now) {
  if (datagram.empty() || state_ == DtlsState::kFailed || state_ == DtlsState::kClosed) return;
  if (state_ == DtlsState::kNew) state_ = DtlsState::kConnecting;  // a server may see the hello before Start
  if (state_ == DtlsState::kConnecting && ++handshake_datagrams_ > config_.max_handshake_datagrams) {
    Fail("dtls: too many datagrams before the handshake completed");
    return;
  }
  if (datagram.size() > static_cast<size_t>(INT32_MAX) || !AcceptableDatagram(datagram)) return;
  BIO_write(impl_->rbio, datagram.data(), static_cast<int>(datagram.size()));
  Advance(now);
  // Whatever OpenSSL did not consume (a truncated record) must not pile up.
  if (impl_ && impl_->rbio) (void)BIO_reset(impl_->rbio);
}

// Only datagrams that are a clean sequence of DTLS records reach OpenSSL. OpenSSL
// 3.0 fails the whole association on some forged records (an encrypted record
// too short for its AEAD nonce and tag is a fatal internal error; so is a short
// one found after an unparseable header), while DTLS is meant to drop invalid
// records silently. A correct peer never sends anything this check refuses.
bool DtlsTransport::AcceptableDatagram(std::span<const uint8_t> datagram) const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(impl_->ssl);
  size_t min_encrypted = 24;  // explicit nonce 8 + tag 16 (AES-GCM)
  if (cipher && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) min_encrypted = 16;
  if (cipher && !SSL_CIPHER_is_aead(cipher)) min_encrypted = 0;
  constexpr size_t kRecordHeader = 13;
  size_t pos = 0;
  while (pos < datagram.size()) {
    if (datagram.size() - pos < kRecordHeader) return false;
    const uint8_t type = datagram[pos];
    if (type < 20 || type > 23 || datagram[pos + 1] != 0xfe) return false;  // content types, DTLS versions
    const unsigned epoch = (datagram[pos + 3] << 8) | datagram[pos + 4];
    const size_t length = (size_t{datagram[pos + 11]} << 8) | datagram[pos + 12];
    if (length > datagram.size() - pos - kRecordHeader) return false;
    if (epoch != 0 && length < min_encrypted) return false;
    pos += kRecordHeader + length;
  }
  return true;
}

void DtlsTransport::Advance(Clock::time_point now) {
  SSL* ssl = impl_->ssl;
  ERR_clear_error();
  if (state_ == DtlsState::kConnecting) {
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      OnConnected();
      if (state_ != DtlsState::kConnected) return;
    } else {
      const int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        Fail(fingerprint_mismatch_ ? "dtls: remote certificate does not match the fingerprint of its description"
                                   : "dtls: handshake failed: " + TakeOpenSslError("peer closed the connection"));
        return;
      }
    }
  }
  if (state_ == DtlsState::kConnected) {
    // There is no application data on a DTLS-SRTP association (no data
    // channels): read and drop it, which also answers a peer's retransmitted
    // final flight and notices close_notify.
    std::array<uint8_t, 2048> sink;
    for (;;) {
      const int n = SSL_read(ssl, sink.data(), static_cast<int>(sink.size()));
      if (n > 0) continue;
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        state_ = DtlsState::kClosed;
        deadline_.reset();
        ERR_clear_error();
        return;
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        Fail(fmt::format("dtls: connection failed: {}", TakeOpenSslError(fmt::format("error {}", err))));
        return;
      }
      break;
    }
  }
  ERR_clear_error();
  UpdateTimer(now);
}

void DtlsTransport::OnConnected() {
  SSL* ssl = impl_->ssl;
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  SrtpKeyingMaterial keys;
  if (!profile) {
    Fail("dtls: peer negotiated no SRTP protection profile");
    return;
  }
  if (profile->id == SRTP_AEAD_AES_128_GCM) {
    keys.profile = SrtpProfile::kAeadAes128Gcm;
  } else if (profile->id == SRTP_AES128_CM_SHA1_80) {
    keys.profile = SrtpProfile::kAes128CmHmacSha1_80;
  } else {
    Fail(fmt::format("dtls: unexpected SRTP protection profile {}", profile->id));
    return;
  }
  keys.size = SrtpKeyingMaterialLength(keys.profile);
  if (SSL_export_keying_material(ssl, keys.bytes.data(), keys.size, kExporterLabel, std::strlen(kExporterLabel),
                                 nullptr, 0, 0) != 1) {
    Fail("dtls: export SRTP keys: " + TakeOpenSslError("failed"));
    return;
  }
  keys_ = keys;
  state_ = DtlsState::kConnected;
}

void DtlsTransport::UpdateTimer(Clock::time_point now) {
  timeval remaining{};
  if (state_ == DtlsState::kFailed || state_ == DtlsState::kClosed || DTLSv1_get_timeout(impl_->ssl, &remaining) != 1) {
    deadline_.reset();
    timer_restarted_ = false;
    return;
  }
  if (timer_restarted_ || !deadline_) {
    deadline_ = now + std::chrono::duration_cast<Clock::duration>(timeout_);
    timer_restarted_ = false;
  }
}

void DtlsTransport::HandleTimeout(Clock::time_point now) {
  if (state_ != DtlsState::kConnecting && state_ != DtlsState::kConnected) return;
  if (!deadline_ || now < *deadline_) return;
  ERR_clear_error();
  const int r = DTLSv1_handle_timeout(impl_->ssl);
  if (r < 0) {
    Fail("dtls: handshake timed out: " + TakeOpenSslError("no answer from the peer"));
    return;
  }
  if (r == 0 && !timer_restarted_) {
    // OpenSSL measures the same time-out on the real clock and found it not yet
    // expired (the caller's clock ran ahead): try again when OpenSSL's ends.
    timeval remaining{};
    if (DTLSv1_get_timeout(impl_->ssl, &remaining) == 1) {
      deadline_ = now + std::chrono::seconds(remaining.tv_sec) + std::chrono::microseconds(remaining.tv_usec);
      return;
    }
  }
  UpdateTimer(now);
}

void DtlsTransport::Close() {
  if (state_ == DtlsState::kConnected) {
    ERR_clear_error();
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
  }
  if (state_ != DtlsState::kFailed) state_ = DtlsState::kClosed;
  deadline_.reset();
}

void DtlsTransport::Fail(std::string why) {
  state_ = DtlsState::kFailed;
  failure_ = std::move(why);
  deadline_.reset();
  ERR_clear_error();
}

std::optional<SrtpKeyingMaterial> DtlsTransport::srtp_keying_material() const {
  if (state_ != DtlsState::kConnected) return std::nullopt;
  return keys_;
}

}  // namespace vorlane::rtc
