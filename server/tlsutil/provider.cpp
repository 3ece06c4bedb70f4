#include "tlsutil/provider.hpp"

#include <mutex>

#include "fsperm/fsperm.hpp"
#include "tlsutil/ossl.hpp"
#include "vorlane/core/quote.hpp"

namespace vorlane::tlsutil {
namespace {

// HTTP/2 is preferred over HTTP/1.1 (which a client wanting the WebSocket
// endpoint offers alone); ACME mode adds the TLS-ALPN-01 challenge protocol so
// that challenges are answered on this port.
constexpr std::string_view kHTTP2 = "h2";
constexpr std::string_view kHTTP11 = "http/1.1";
constexpr std::string_view kACMETLS = "acme-tls/1";

std::string alpnWireFormat(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// Per-connection values in SSL ex_data slots, heap objects that OpenSSL frees
// with the connection: the fingerprint of the certificate served on it, and the
// application protocols its client offered.
template <typename T>
void freeSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<T*>(ptr);
}

template <typename T>
int dupSlot(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** value, int, long, void*) {
  if (*value) *value = new (std::nothrow) T(*static_cast<T*>(*value));
  return 1;
}

template <typename T>
int slotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, dupSlot<T>, freeSlot<T>);
  return index;
}

template <typename T>
bool setSlot(SSL* ssl, T value) {
  const int index = slotIndex<T>();
  if (index < 0) return false;
  auto* stored = new (std::nothrow) T(std::move(value));
  if (!stored) return false;
  auto* previous = static_cast<T*>(SSL_get_ex_data(ssl, index));
  if (SSL_set_ex_data(ssl, index, stored) != 1) {
    delete stored;
    return false;
  }
  delete previous;
  return true;
}

template <typename T>
const T* getSlot(const SSL* ssl) {
  const int index = slotIndex<T>();
  return index < 0 ? nullptr : static_cast<const T*>(SSL_get_ex_data(ssl, index));
}

struct ServedFingerprintSlot {
  std::string value;
};
struct OfferedProtocolsSlot {
  std::vector<std::string> value;
};

// A repeated handshake on the same connection (renegotiation) replaces the
// earlier entry: the connection now holds the later certificate.
bool recordServed(SSL* ssl, const std::string& fingerprint) {
  return setSlot(ssl, ServedFingerprintSlot{fingerprint});
}

// The protocol names of an ALPN extension body (a 2-byte length, then names each
// prefixed by a length byte); empty when it is malformed.
std::vector<std::string> parseALPNOffer(const unsigned char* data, size_t len) {
  std::vector<std::string> names;
  if (len < 2 || static_cast<size_t>(data[0] << 8 | data[1]) != len - 2) return {};
  for (size_t at = 2; at < len;) {
    const size_t n = data[at++];
    if (n == 0 || at + n > len) return {};
    names.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  return names;
}

// Runs first in every handshake: keeps the client's ALPN offer for the
// certificate choice, which under TLS 1.2 happens before a protocol is selected.
int clientHelloCallback(SSL* ssl, int* alert, void*) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  std::vector<std::string> offered;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) == 1)
    offered = parseALPNOffer(data, len);
  try {
    if (setSlot(ssl, OfferedProtocolsSlot{std::move(offered)})) return SSL_CLIENT_HELLO_SUCCESS;
  } catch (...) {
  }
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

// Picks our first protocol that the client offers. A client that offers none of
// ours gets a no_application_protocol alert instead of a connection that would
// speak a protocol we do not serve.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* ours = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  unsigned char chosenLen = 0;
  if (SSL_select_next_proto(&chosen, &chosenLen, reinterpret_cast<const unsigned char*>(ours->data()),
                            static_cast<unsigned int>(ours->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  *outlen = chosenLen;
  return SSL_TLSEXT_ERR_OK;
}

ClientHello helloOf(SSL* ssl) {
  ClientHello hello;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    hello.serverName = name;
    for (char& c : hello.serverName)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (const auto* offered = getSlot<OfferedProtocolsSlot>(ssl)) hello.alpnOffered = offered->value;
  return hello;
}

}  // namespace

Provider::Provider(ProviderConfig cfg)
    : mode_(std::move(cfg.Mode)), certFile_(std::move(cfg.CertFile)), keyFile_(std::move(cfg.KeyFile)) {}

Provider::~Provider() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<Provider>> Provider::New(ProviderConfig cfg) {
  if (!cfg.Now) cfg.Now = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<Provider> p(new Provider(cfg));

  if (p->mode_ == "files") {
    if (auto r = p->Reload(); !r) return fail(r.error());
  } else if (p->mode_ == "self-signed") {
    auto cert = LoadOrCreateSelfSigned(cfg.DataDir, cfg.Hosts, cfg.Addrs, cfg.Now());
    if (!cert) return fail(cert.error());
    p->setStatic(std::move(*cert));
  } else if (p->mode_ == "acme") {
    if (cfg.ACMEDomain.empty()) return fail("tlsutil: acme mode requires a domain");
    const auto cacheDir = cfg.DataDir / "acme";
    if (auto r = fsperm::MkdirPrivate(cacheDir); !r) return fail(r.error().wrap("tlsutil"));
    if (!cfg.ACME) return fail("tlsutil: acme mode is not available in this build");
    auto source = cfg.ACME(ACMESettings{cfg.ACMEDomain, cfg.ACMEEmail, cacheDir, cfg.Logger});
    if (!source) return fail(source.error().wrap("tlsutil: acme"));
    p->acme_ = std::move(*source);
  } else {
    return fail("tlsutil: unknown mode {}", quote(p->mode_));
  }

  if (auto r = p->buildContext(); !r) return fail(r.error().wrap("tlsutil: tls context"));
  return p;
}

Result<> Provider::buildContext() {
  ERR_clear_error();
  alpn_ = {std::string(kHTTP2), std::string(kHTTP11)};
  if (acme_) alpn_.emplace_back(kACMETLS);
  alpnWire_ = alpnWireFormat(alpn_);
  if (slotIndex<ServedFingerprintSlot>() < 0 || slotIndex<OfferedProtocolsSlot>() < 0)
    return ossl::failSSL("connection data slot");
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) return ossl::failSSL("create");
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) return ossl::failSSL("minimum version");
  // No resumption of any kind: a resumed handshake skips the certificate choice,
  // so the connection would not learn which certificate it is bound to.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_num_tickets(ctx_, 0) != 1) return ossl::failSSL("session tickets");
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_client_hello_cb(ctx_, clientHelloCallback, nullptr);
  SSL_CTX_set_cert_cb(ctx_, &Provider::certificateCallback, this);
  SSL_CTX_set_alpn_select_cb(ctx_, selectALPN, &alpnWire_);
  return {};
}

void Provider::setStatic(std::shared_ptr<const CertifiedKey> cert) {
  std::unique_lock lock(mu_);
  cert_ = std::move(cert);
}

std::string Provider::Fingerprint() const {
  std::shared_lock lock(mu_);
  return cert_ ? cert_->Fingerprint() : std::string();
}

Result<> Provider::Reload() {
  if (mode_ != "files") return {};
  auto cert = LoadKeyPair(certFile_, keyFile_);
  if (!cert) return fail("tlsutil: load certificate: {}", cert.error());
  setStatic(std::move(*cert));
  return {};
}

std::string Provider::ServedFingerprint(const SSL* ssl) const {
  if (ssl)
    if (const auto* served = getSlot<ServedFingerprintSlot>(ssl)) return served->value;
  return Fingerprint();
}

ACMEHTTPHandlerFunc Provider::ACMEHTTPHandler() const {
  if (!acme_) return {};
  return [source = acme_.get()](std::string_view token) { return source->HTTPChallenge(token); };
}

Result<std::shared_ptr<const CertifiedKey>> Provider::certificateFor(SSL* ssl) const {
  if (acme_) return acme_->GetCertificate(helloOf(ssl));
  std::shared_lock lock(mu_);
  if (!cert_) return fail("tlsutil: no certificate");
  return cert_;
}

// Runs inside the handshake, after the client hello was read: installs the
// chosen certificate on this connection and notes its fingerprint there.
int Provider::certificateCallback(SSL* ssl, void* self) {
  try {
    auto cert = static_cast<const Provider*>(self)->certificateFor(ssl);
    if (!cert || !*cert) {
      const std::string why = cert ? "tlsutil: no certificate" : cert.error().text();
      ERR_raise_data(ERR_LIB_USER, 0, "%s", why.c_str());
      return 0;
    }
    const CertifiedKey& chosen = **cert;
    if (SSL_use_cert_and_key(ssl, chosen.Leaf(), chosen.Key(), chosen.Intermediates(), 1) != 1) return 0;
    return recordServed(ssl, chosen.Fingerprint()) ? 1 : 0;
  } catch (...) {
    // Only allocation can throw here; fail this handshake, not the process.
    return 0;
  }
}

}  // namespace vorlane::tlsutil
