/*
 * Drives Provider through TLS handshakes against its context and checks that the fingerprint it
 * reports for a connection is the one that connection's client received. A handshake result holds
 * both ends, so a test asks the provider about the server end and compares the answer with what
 * the client end saw. Files-mode tests install a pair under root_, build the provider, then
 * rewrite the files and call Reload to change what is served. For ACME mode, FakeSource replaces
 * the files and records the client hellos that the certificate choice is based on.
 */
#include "tlsutil/provider.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tlsutil/testing.hpp"

namespace vorlane::tlsutil {
namespace {
using namespace testutil;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Works from the PEM text rather than from a CertifiedKey, so the expected value does not come
// from the object under test. The parsed certificate is a temporary that lives until the return
// expression is done.
std::string fingerprintOfPEM(const std::string& certPEM) { return derFingerprint(parseCert(certPEM).get()); }

class ProviderTest : public TempDirTest {
 protected:
  fs::path certFile() const { return root_ / "server.crt"; }
  fs::path keyFile() const { return root_ / "server.key"; }

  // Two separate writes, certificate first: a Reload that falls between them finds the new
  // certificate beside the old key. Only ReloadDuringHandshakes runs the two at once.
  void install(const PEMPair& pair) {
    writeText(certFile(), pair.certPEM);
    writeText(keyFile(), pair.keyPEM);
  }

  // Files mode loads the pair inside New, so install must come first. ASSERT cannot be used in a
  // function that returns a value, so a failure is recorded here and null returned; callers assert
  // on the pointer before using it.
  std::unique_ptr<Provider> filesProvider() {
    auto p = Provider::New({.Mode = "files", .CertFile = certFile(), .KeyFile = keyFile()});
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }
};

TEST_F(ProviderTest, HandshakeServesTheCertificateAndRemembersItOnTheConnection) {
  auto p = Provider::New({.Mode = "self-signed", .DataDir = root_});
  ASSERT_TRUE(p) << p.error().text();
  Provider& provider = **p;
  EXPECT_EQ(provider.Mode(), "self-signed");
  EXPECT_EQ(provider.Fingerprint(), fingerprintOfPEM(readText(root_ / "tls" / "selfsigned.crt")));

  auto conn = handshake(provider.TLSConfig());
  ASSERT_TRUE(conn.ok) << conn.serverError;
  EXPECT_EQ(conn.clientALPN(), "http/1.1");
  EXPECT_GE(SSL_version(conn.client.get()), TLS1_2_VERSION);
  EXPECT_EQ(provider.ServedFingerprint(conn.server.get()), conn.clientSawFingerprint());
  EXPECT_EQ(provider.ServedFingerprint(conn.server.get()), provider.Fingerprint());

  // A connection that never reached the certificate choice reports the current one.
  ossl::SSLPtr fresh(SSL_new(provider.TLSConfig()));
  // Nothing has filled this connection's fingerprint slot, so the lookup yields null and the
  // answer is Fingerprint(). A null SSL skips the lookup and ends at the same place.
  EXPECT_EQ(provider.ServedFingerprint(fresh.get()), provider.Fingerprint());
  EXPECT_EQ(provider.ServedFingerprint(nullptr), provider.Fingerprint());

  // Self-signed mode has nothing to reload, and no ACME handler.
  EXPECT_TRUE(provider.Reload());
  EXPECT_FALSE(provider.ACMEHTTPHandler());

  auto again = Provider::New({.Mode = "self-signed", .DataDir = root_});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Fingerprint(), provider.Fingerprint()) << "a restart keeps the certificate";
}

TEST_F(ProviderTest, ProtocolVersionsAndApplicationProtocols) {
  install(makePair());
  auto provider = filesProvider();
  ASSERT_TRUE(provider);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(provider->TLSConfig()), TLS1_2_VERSION);
  EXPECT_EQ(provider->ALPNProtocols(), (std::vector<std::string>{"h2", "http/1.1"}));

  // The alpn field is what the client ends up with, compared only when the handshake succeeded;
  // empty in a successful row means that no protocol was negotiated.
  struct Case {
    const char* name;
    ClientOptions client;
    bool ok;
    std::string alpn;
  };
  // Selection walks the server's list, h2 then http/1.1, and takes the first name the client also
  // offers, so the order of the client's list does not matter. An offer without a match is refused
  // with an alert, but a client that sends no ALPN at all never reaches the selection callback and
  // connects without a protocol.
  const std::vector<Case> cases = {
      {"TLS 1.3", {.maxVersion = TLS1_3_VERSION}, true, "http/1.1"},
      {"TLS 1.2", {.maxVersion = TLS1_2_VERSION}, true, "http/1.1"},
      {"TLS 1.1", {.maxVersion = TLS1_1_VERSION}, false, ""},
      {"TLS 1.0", {.maxVersion = TLS1_VERSION}, false, ""},
      {"h2 and http/1.1", {.alpn = {"h2", "http/1.1"}}, true, "h2"},
      {"http/1.1 before h2: the server's preference wins", {.alpn = {"http/1.1", "h2"}}, true, "h2"},
      {"h2 only", {.alpn = {"h2"}}, true, "h2"},
      {"something else only", {.alpn = {"spdy/3"}}, false, ""},
      {"acme-tls/1 outside ACME mode", {.alpn = {"acme-tls/1"}}, false, ""},
      {"no ALPN", {.alpn = {}}, true, ""},
  };
  for (const auto& c : cases) {
    auto conn = handshake(provider->TLSConfig(), c.client);
    EXPECT_EQ(conn.ok, c.ok) << c.name << ": " << conn.serverError;
    if (conn.ok) {
      EXPECT_EQ(conn.clientALPN(), c.alpn) << c.name;
      EXPECT_EQ(provider->ServedFingerprint(conn.server.get()), conn.clientSawFingerprint()) << c.name;
    }
  }
  // The table shows only that old versions fail; this pins the reason to the version floor.
  auto old = handshake(provider->TLSConfig(), {.maxVersion = TLS1_1_VERSION});
  EXPECT_THAT(old.serverError, HasSubstr("unsupported protocol"));
}

TEST_F(ProviderTest, NoSessionIsResumed) {
  install(makePair());
  auto provider = filesProvider();
  ASSERT_TRUE(provider);
  // The two versions resume by different means: TLS 1.2 by session ID or ticket, TLS 1.3 by
  // tickets sent after the handshake. The context has to turn off all of them.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    auto first = handshake(provider->TLSConfig(), {.maxVersion = version});
    ASSERT_TRUE(first.ok) << first.serverError;
    EXPECT_EQ(SSL_get_options(first.server.get()) & SSL_OP_NO_TICKET, SSL_OP_NO_TICKET);
    // This takes a reference of its own, which keeps the session alive for the second handshake.
    SSL_SESSION* session = SSL_get1_session(first.client.get());
    ASSERT_TRUE(session);
    auto second = handshake(provider->TLSConfig(), {.maxVersion = version, .resume = session});
    // Released before the assertion, since a failing ASSERT returns from the test and would leak
    // the reference.
    SSL_SESSION_free(session);
    ASSERT_TRUE(second.ok) << second.serverError;
    // The offered session must be declined, not treated as an error: the handshake succeeds, but
    // as a full one that runs the certificate choice again.
    EXPECT_FALSE(SSL_session_reused(second.client.get())) << version;
    EXPECT_EQ(provider->ServedFingerprint(second.server.get()), second.clientSawFingerprint());
  }
}

TEST_F(ProviderTest, ReloadServesNewHandshakesAndKeepsWhatOldConnectionsSaw) {
  const PEMPair a = makePair();
  const PEMPair b = makePair();
  install(a);
  auto provider = filesProvider();
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->Mode(), "files");
  EXPECT_EQ(provider->Fingerprint(), fingerprintOfPEM(a.certPEM));
  auto before = handshake(provider->TLSConfig());
  ASSERT_TRUE(before.ok) << before.serverError;

  // The connection in before stays open across the reload. Its fingerprint was copied into the
  // connection during the handshake, while Reload only swaps the provider's current certificate.
  install(b);
  ASSERT_TRUE(provider->Reload());
  EXPECT_EQ(provider->Fingerprint(), fingerprintOfPEM(b.certPEM));
  auto after = handshake(provider->TLSConfig());
  ASSERT_TRUE(after.ok) << after.serverError;
  EXPECT_EQ(after.clientSawFingerprint(), fingerprintOfPEM(b.certPEM));
  EXPECT_EQ(provider->ServedFingerprint(after.server.get()), fingerprintOfPEM(b.certPEM));
  EXPECT_EQ(provider->ServedFingerprint(before.server.get()), fingerprintOfPEM(a.certPEM))
      << "a connection keeps reporting the certificate it was served";
}

TEST_F(ProviderTest, FailedReloadKeepsTheServedCertificate) {
  const PEMPair good = makePair();
  const PEMPair other = makePair();
  install(good);
  auto provider = filesProvider();
  ASSERT_TRUE(provider);
  const std::string fp = fingerprintOfPEM(good.certPEM);

  struct Case {
    const char* name;
    // An empty string is not the same as nullopt: it leaves a file with nothing in it.
    std::optional<std::string> cert, key;  // nullopt: file removed
    std::string error;
  };
  const std::vector<Case> cases = {
      {"key of another certificate", good.certPEM, other.keyPEM, "private key does not match certificate"},
      {"truncated certificate", good.certPEM.substr(0, 100), good.keyPEM, "certificate: "},
      {"empty key", good.certPEM, "", "no private key found"},
      {"missing key", good.certPEM, std::nullopt, "no such file or directory"},
  };
  for (const auto& c : cases) {
    // Each row starts from the intact pair, so damage from the row before, such as the removed
    // key, does not carry over.
    install(good);
    if (c.cert) writeText(certFile(), *c.cert);
    if (c.key) writeText(keyFile(), *c.key);
    else fs::remove(keyFile());
    auto r = provider->Reload();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), StartsWith("tlsutil: load certificate: ")) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
    // Reload replaces the certificate only after the new pair has loaded, so a failure leaves the
    // old one current; the handshake below confirms that it is also still served.
    EXPECT_EQ(provider->Fingerprint(), fp) << c.name;
    auto conn = handshake(provider->TLSConfig());
    ASSERT_TRUE(conn.ok) << c.name << ": " << conn.serverError;
    EXPECT_EQ(conn.clientSawFingerprint(), fp) << c.name;
  }
}

TEST_F(ProviderTest, ChainIsServedAndTheLeafFingerprinted) {
  const PEMPair leaf = makePair();
  const PEMPair intermediate = makePair();
  // The leaf goes first, and it is the one the key belongs to. The second certificate is simply
  // another generated pair, so this covers what is sent, not whether the chain verifies.
  writeText(certFile(), leaf.certPEM + intermediate.certPEM);
  writeText(keyFile(), leaf.keyPEM);
  auto provider = filesProvider();
  ASSERT_TRUE(provider);
  auto conn = handshake(provider->TLSConfig());
  ASSERT_TRUE(conn.ok) << conn.serverError;
  // On the client side OpenSSL includes the leaf in this chain, hence 2: the leaf and one
  // intermediate.
  EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(conn.client.get())), 2);
  EXPECT_EQ(provider->ServedFingerprint(conn.server.get()), fingerprintOfPEM(leaf.certPEM));
}

TEST_F(ProviderTest, StartErrors) {
  struct Case {
    const char* name;
    ProviderConfig cfg;
    std::string error;
  };
  std::vector<Case> cases;
  // Modes are compared exactly, so a difference in case alone makes one unknown.
  cases.push_back({"unknown mode", {.Mode = "Self-Signed", .DataDir = root_}, "tlsutil: unknown mode \"Self-Signed\""});
  cases.push_back({"empty mode", {.DataDir = root_}, "tlsutil: unknown mode \"\""});
  cases.push_back({"acme without domain", {.Mode = "acme", .DataDir = root_}, "tlsutil: acme mode requires a domain"});
  // Nothing was installed in this test, so neither file exists and the error names the
  // certificate.
  cases.push_back({"files missing",
                   {.Mode = "files", .CertFile = certFile(), .KeyFile = keyFile()},
                   fmt::format("tlsutil: load certificate: open {}: no such file or directory", certFile().string())});
  for (auto& c : cases) {
    auto p = Provider::New(std::move(c.cfg));
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().text(), c.error) << c.name;
  }
}

// Reloads while handshakes run: every connection reports exactly the
// certificate its client received, whichever of the two that was.
TEST_F(ProviderTest, ReloadDuringHandshakes) {
  const PEMPair a = makePair();
  const PEMPair b = makePair();
  install(a);
  auto provider = filesProvider();
  ASSERT_TRUE(provider);
  // The only two fingerprints a client may see; anything else counts as a mismatch.
  const std::set<std::string> known = {fingerprintOfPEM(a.certPEM), fingerprintOfPEM(b.certPEM)};

  std::atomic<bool> stop = false;
  // The thread uses the test's locals by reference, so it must be joined before they go out of
  // scope.
  std::thread reloader([&] {
    for (int i = 0; !stop; ++i) {
      // Pair a is already loaded, so the first round (i = 0) installs b, the next a, and so on.
      install(i % 2 ? a : b);
      (void)provider->Reload();  // a half-written file may fail to load; that is fine here
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // leave the handshakes some CPU
    }
  });
  // Mismatches are counted and checked after the join. An ASSERT failing inside the loop would
  // return with the thread still joinable, and destroying such a std::thread terminates the
  // program.
  int mismatches = 0;
  for (int i = 0; i < 40; ++i) {
    auto conn = handshake(provider->TLSConfig());
    if (!conn.ok) continue;
    const std::string served = provider->ServedFingerprint(conn.server.get());
    if (served != conn.clientSawFingerprint() || !known.contains(served)) ++mismatches;
  }
  // Must precede the join: the reloader loops until it sees this flag.
  stop = true;
  reloader.join();
  EXPECT_EQ(mismatches, 0);
}

// A certificate source standing in for the ACME manager.
class FakeSource : public CertificateSource {
 public:
  explicit FakeSource(std::shared_ptr<const CertifiedKey> cert) : cert_(std::move(cert)) {}
  Result<std::shared_ptr<const CertifiedKey>> GetCertificate(const ClientHello& hello) override {
    // The interface allows concurrent calls, so the list is guarded. The test reads it without the
    // lock, once its handshakes are over.
    std::lock_guard lock(mu_);
    // Recorded before the host is checked, so refused handshakes are listed too.
    seen.push_back(hello);
    if (hello.serverName == "other.example") return fail("acme: host \"other.example\" not allowed");
    return cert_;
  }
  std::optional<std::string> HTTPChallenge(std::string_view token) override {
    if (token == "tok") return std::string("tok.thumbprint");
    return std::nullopt;
  }
  std::mutex mu_;
  std::vector<ClientHello> seen;

 private:
  std::shared_ptr<const CertifiedKey> cert_;
};

TEST_F(ProviderTest, ACMEModeTakesCertificatesFromItsSource) {
  const PEMPair pair = makePair({"vorlane.example"});
  auto cert = CertifiedKey::FromPEM(pair.certPEM, pair.keyPEM);
  ASSERT_TRUE(cert);
  // Borrowed: the provider owns the source, so this pointer is good only while p lives.
  FakeSource* source = nullptr;
  ACMESettings settings;
  auto p = Provider::New({.Mode = "acme",
                          .DataDir = root_,
                          .ACMEDomain = "vorlane.example",
                          .ACMEEmail = "ops@vorlane.example",
                          .ACME = [&](const ACMESettings& s) -> Result<std::unique_ptr<CertificateSource>> {
                            settings = s;
                            auto src = std::make_unique<FakeSource>(*cert);
                            source = src.get();
                            return src;
                          }});
  ASSERT_TRUE(p) << p.error().text();
  Provider& provider = **p;
  EXPECT_EQ(settings.domain, "vorlane.example");
  EXPECT_EQ(settings.email, "ops@vorlane.example");
  EXPECT_EQ(settings.cacheDir, root_ / "acme");
  EXPECT_EQ(modeOf(root_ / "acme"), 0700);
  EXPECT_EQ(provider.Fingerprint(), "") << "ACME certificates rotate; there is no static one";
  EXPECT_EQ(provider.ALPNProtocols(), (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));

  // Under TLS 1.2 the certificate is chosen before the protocol is selected: the
  // source must still see what the client offers.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // The mixed-case name shows the lower-casing: the source must receive "vorlane.example", which
    // is checked below on seen[0].
    auto challenge = handshake(provider.TLSConfig(),
                               {.alpn = {"acme-tls/1"}, .maxVersion = version, .serverName = "Vorlane.Example"});
    ASSERT_TRUE(challenge.ok) << challenge.serverError;
    EXPECT_EQ(challenge.clientALPN(), "acme-tls/1");
  }
  auto web = handshake(provider.TLSConfig(), {.alpn = {"h2", "http/1.1", "acme-tls/1"}, .serverName = "vorlane.example"});
  ASSERT_TRUE(web.ok) << web.serverError;
  EXPECT_EQ(web.clientALPN(), "h2");
  EXPECT_EQ(provider.ServedFingerprint(web.server.get()), (*cert)->Fingerprint());

  // The source's error makes the certificate callback fail this handshake, after putting the error
  // text on OpenSSL's queue, which is how it can show up in serverError.
  auto refused = handshake(provider.TLSConfig(), {.serverName = "other.example"});
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.serverError, HasSubstr("not allowed"));

  // One call for each handshake: two challenges (0 and 1), the web client (2) and the refused host
  // (3).
  ASSERT_EQ(source->seen.size(), 4u);
  EXPECT_EQ(source->seen[0].serverName, "vorlane.example");
  for (int i : {0, 1})
    EXPECT_EQ(source->seen[i].alpnOffered, std::vector<std::string>{"acme-tls/1"}) << "challenge handshake " << i;
  EXPECT_EQ(source->seen[2].alpnOffered, (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));

  // This connection was served nothing, and ACME mode has no current certificate to fall back on,
  // so the result is empty.
  ossl::SSLPtr fresh(SSL_new(provider.TLSConfig()));
  EXPECT_EQ(provider.ServedFingerprint(fresh.get()), "");
  EXPECT_TRUE(provider.Reload());

  // The handler keeps a plain pointer to the provider's source, so it must not be called after the
  // provider is gone.
  auto handler = provider.ACMEHTTPHandler();
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler("tok"), "tok.thumbprint");
  EXPECT_EQ(handler("nope"), std::nullopt);
}

TEST_F(ProviderTest, ACMEModeWithoutAManagerDoesNotStart) {
  // With a domain given, New gets past that check and stops at the empty factory instead; by then
  // it has already made the cache directory.
  auto p = Provider::New({.Mode = "acme", .DataDir = root_, .ACMEDomain = "vorlane.example"});
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().text(), StartsWith("tlsutil: acme"));
}

}  // namespace
}  // namespace vorlane::tlsutil
