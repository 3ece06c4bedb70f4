#include "tlsutil/provider.hpp"

#include <mutex>

#include "fsperm/fsperm.hpp"
#include "tlsutil/ossl.hpp"
#include "vorlane/core/quote.hpp"

namespace vorlane::tlsutil {
namespace {

// HTTP/2 is not served, so only HTTP/1.1 is offered; ACME mode adds the
// TLS-ALPN-01 challenge protocol so that challenges are answered on this port.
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

// Each TLS connection carries the fingerprint of the certificate it was served,
// as a heap string in its ex_data slot; OpenSSL frees it with the connection.
void freeServed(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int dupServed(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** value, int, long, void*) {
  if (*value) *value = new (std::nothrow) std::string(*static_cast<std::string*>(*value));
  return 1;
}

int servedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, dupServed, freeServed);
  return index;
}

// A repeated handshake on the same connection (renegotiation) replaces the
// earlier entry: the connection now holds the later certificate.
bool recordServed(SSL* ssl, const std::string& fingerprint) {
  const int index = servedIndex();
  if (index < 0) return false;
  auto* value = new (std::nothrow) std::string(fingerprint);
  if (!value) return false;
  auto* previous = static_cast<std::string*>(SSL_get_ex_data(ssl, index));
  if (SSL_set_ex_data(ssl, index, value) != 1) {
    delete value;
    return false;
  }
  delete previous;
  return true;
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
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  if (alpn) hello.alpnProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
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
  alpn_ = {std::string(kHTTP11)};
  if (acme_) alpn_.emplace_back(kACMETLS);
  alpnWire_ = alpnWireFormat(alpn_);
  if (servedIndex() < 0) return ossl::failSSL("connection data slot");
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) return ossl::failSSL("create");
  if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) return ossl::failSSL("minimum version");
  // No resumption of any kind: a resumed handshake skips the certificate choice,
  // so the connection would not learn which certificate it is bound to.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_num_tickets(ctx_, 0) != 1) return ossl::failSSL("session tickets");
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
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
  const int index = servedIndex();
  if (ssl && index >= 0)
    if (const auto* served = static_cast<const std::string*>(SSL_get_ex_data(ssl, index))) return *served;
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
