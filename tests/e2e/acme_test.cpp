// The ACME certificate mode against a real ACME CA on loopback: pebble, whose
// only DNS server is pebble-challtestsrv answering 127.0.0.1 for every name, so
// that validation connects back to the server under test and no name ever
// reaches a real resolver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "https_client.hpp"
#include "process.hpp"
#include "server_process.hpp"

namespace vorlane::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBinary = VORLANE_SERVER_BINARY;
const fs::path kE2EDir = VORLANE_E2E_DIR;
constexpr std::string_view kDomain = "voice.vorlane.test";

struct PebbleOptions {
  int httpPort = 0;             // where it validates HTTP-01 (our acme_http_port)
  int tlsPort = 0;              // where it validates TLS-ALPN-01 (our HTTPS port)
  int validitySeconds = 0;      // lifetime of issued certificates; 0: pebble's default
  int nonceRejectPercent = 0;   // share of good nonces refused as badNonce
};

// pebble and its DNS server, each on free loopback ports, with an HTTPS
// certificate of their own made with openssl.
class Pebble {
 public:
  // The steps build on each other: pebble.json names the certificate files made first, pebble is
  // told the DNS server's port on its command line, and the root can be fetched once the
  // management port answers.
  Pebble(const fs::path& dir, const PebbleOptions& o) : dir_(dir) {
    const auto made = Run("/usr/bin/openssl",
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           "pebble.key", "-out", "pebble.crt", "-days", "2", "-subj", "/CN=pebble",
                           "-addext", "subjectAltName=IP:127.0.0.1"},
                          dir);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const int dnsPort = FreePort();
    dns_ = std::make_unique<Background>(
        "pebble-challtestsrv",
        std::vector<std::string>{"-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                                 "127.0.0.1:" + std::to_string(dnsPort), "-http01", "", "-https01", "", "-tlsalpn01",
                                 "", "-management", "127.0.0.1:" + std::to_string(FreePort())},
        dir, "challtestsrv");
    EXPECT_TRUE(dns_->waitOut("Starting challenge servers") || dns_->waitErr("Starting challenge servers"));

    port_ = FreePort();
    managementPort_ = FreePort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before pebble reads it. The validity field is left out when zero; with 30 the text gains
    // ,"certificateValidityPeriod":30 before the closing braces.
    std::ofstream(dir / "pebble.json") << R"({"pebble":{"listenAddress":"127.0.0.1:)" << port_
                                       << R"(","managementListenAddress":"127.0.0.1:)" << managementPort_
                                       << R"(","certificate":"pebble.crt","privateKey":"pebble.key","httpPort":)"
                                       << o.httpPort << R"(,"tlsPort":)" << o.tlsPort
                                       << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false)"
                                       << (o.validitySeconds ? R"(,"certificateValidityPeriod":)" +
                                                                   std::to_string(o.validitySeconds)
                                                             : std::string())
                                       << "}}";
    // Pebble normally delays validations at random and may reuse a valid authorization; both are
    // switched off so that tests run quickly and an order has to pass a challenge.
    ca_ = std::make_unique<Background>(
        "pebble", std::vector<std::string>{"-config", "pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dnsPort)},
        dir, "pebble",
        std::map<std::string, std::string>{{"PEBBLE_VA_NOSLEEP", "1"},
                                           {"PEBBLE_AUTHZREUSE", "0"},
                                           {"PEBBLE_WFE_NONCEREJECT", std::to_string(o.nonceRejectPercent)}});
    EXPECT_TRUE(ca_->waitOut("ACME directory available") || ca_->waitErr("ACME directory available"))
        << ca_->out() << ca_->err();
    // The issuing root is new on every start.
    for (int attempt = 0; attempt < 50 && root_.find("BEGIN CERTIFICATE") == std::string::npos; ++attempt) {
      // The first try is immediate and later ones wait 100 ms, so the pauses add up to 4.9 s at
      // most; a reply without a PEM header counts as not ready yet.
      if (attempt) std::this_thread::sleep_for(100ms);
      root_ = HTTPSGet(managementPort_, "/roots/0").body;
    }
    EXPECT_NE(root_.find("BEGIN CERTIFICATE"), std::string::npos) << root_;
  }

  std::string directory() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // This certificate belongs to pebble's own HTTPS ports. It is unrelated to root(), which the
  // issued certificates lead to.
  fs::path httpsCertificate() const { return dir_ / "pebble.crt"; }
  const std::string& root() const { return root_; }
  std::string log() const { return ca_->out() + ca_->err(); }

 private:
  fs::path dir_;
  int port_ = 0, managementPort_ = 0;
  std::unique_ptr<Background> dns_, ca_;
  std::string root_;
};

// The value of attribute `key` in the first log line with `msg` at or after `from`.
std::string attribute(const std::string& log, const std::string& msg, const std::string& key, size_t from = 0) {
  // The search matches quoted messages, so a one-word message logged as msg=bye is not found.
  // Attributes ahead of msg on the line, such as level, are out of reach because the line is cut
  // from msg onwards.
  const size_t at = log.find("msg=\"" + msg + "\"", from);
  if (at == std::string::npos) return {};
  // Without a newline find returns npos and substr clamps the huge count, so an unfinished last
  // line is used as far as it goes.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  const size_t k = line.find(" " + key + "=");
  if (k == std::string::npos) return {};
  // The 2 stands for the leading space and the equals sign: for challenge, 9 characters long, the
  // value starts at k + 11. The leading space keeps a key from matching the tail of a longer one.
  const size_t start = k + key.size() + 2;
  if (line[start] == '"') return line.substr(start + 1, line.find('"', start + 1) - start - 1);
  return line.substr(start, line.find(' ', start) - start);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

mode_t modeOf(const fs::path& p) {
  // st starts zeroed, so a failed stat reports the failure and yields mode 0. The mask drops the
  // file type and keeps permission, set-id and sticky bits, which lets callers compare with plain
  // 0700 or 0600.
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Whether the chain the server sent leads to pebble's root and its leaf names the domain.
std::string verifyChain(const std::string& chainPEM, const std::string& rootPEM) {
  auto read = [](const std::string& pem) {
    std::vector<X509*> certs;
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) certs.push_back(c);
    BIO_free(in);
    // Reading past the last certificate ends the loop with an error in OpenSSL's per-thread queue;
    // left there, it could confuse a later SSL_get_error.
    ERR_clear_error();
    return certs;
  };
  auto chain = read(chainPEM);
  auto roots = read(rootPEM);
  if (chain.empty() || roots.empty()) return "no certificates";
  X509_STORE* store = X509_STORE_new();
  for (X509* r : roots) X509_STORE_add_cert(store, r);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // chain[0] is the certificate being verified; the rest are offered for building the path but
  // carry no trust themselves.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, chain[0], untrusted);
  // Without a host set, X509_verify_cert checks the path but not the name, and a leaf for another
  // domain would pass.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), kDomain.data(), kDomain.size());
  std::string result = X509_verify_cert(ctx) == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context points at the store and the untrusted stack, so it goes first. sk_X509_free
  // releases the stack alone, and the certificates follow one by one.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (X509* c : chain) X509_free(c);
  for (X509* c : roots) X509_free(c);
  return result;
}

// A TLS connection kept open across requests (HTTP keep-alive).
class KeptConnection {
 public:
  // Stops early when the TCP connection fails, leaving ssl_ null and ok() false; get() needs a
  // connection whose ok() was true.
  KeptConnection(int port, const std::string& serverName) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    // ALPN wants a length byte before the name: 8, then the 8 characters of http/1.1. The array
    // has 10 bytes with its terminating zero, hence sizeof minus 1, which is 9.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    ok_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd does not pass ownership of the descriptor to OpenSSL, so it is closed here
  // separately. The null checks cover a constructor that returned early.
  ~KeptConnection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

  // The body of "GET path" on this connection.
  std::string get(const std::string& path) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + std::string(kDomain) + "\r\n\r\n";
    SSL_write(ssl_, req.data(), static_cast<int>(req.size()));
    std::string all;
    char buf[4096];
    for (;;) {
      const size_t split = all.find("\r\n\r\n");
      const size_t field = all.find("Content-Length: ");
      // npos is the largest size_t, so a missing Content-Length fails this comparison too, as does
      // one that appears first in the body.
      if (split != std::string::npos && field < split) {
        // 16 is the length of the field name with colon and space; stoul stops at the carriage
        // return after the digits. With the blank line at 120 and a length of 3, the reply is
        // complete at 127 bytes.
        const size_t length = std::stoul(all.substr(field + 16));
        if (all.size() >= split + 4 + length) return all.substr(split + 4, length);
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return "read failed: " + all;
      all.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// Gives an empty string when the label is missing, so a comparison with a real fingerprint fails;
// 64 is the number of hex digits in a SHA-256.
std::string servedFingerprint(const std::string& infoPage) {
  const std::string label = "Certificate SHA-256: ";
  const size_t at = infoPage.find(label);
  if (at == std::string::npos) return {};
  return infoPage.substr(at + label.size(), 64);
}

// Googletest builds a fresh object per test, so each test has its own directory and ports. The
// ports are picked before anything starts, because pebble must know where to validate and the
// server must know pebble's address.
class ACME : public ::testing::Test {
 protected:
  TempDir dir_{"acme"};
  const int port_ = FreePort();
  const int httpPort_ = FreePort();

  void writeConfig(int acmeHTTPPort) {
    std::ofstream(dir_.path() / "vorlane-server.toml")
        << "[network]\nlisten = \"127.0.0.1:" << port_ << "\"\nudp_port = " << port_
        << "\nlisten_ip = \"127.0.0.1\"\ninclude_loopback = true\n"
        << "[tls]\nmode = \"acme\"\nacme_domain = \"" << kDomain << "\"\nacme_email = \"ops@vorlane.test\"\n"
        << "acme_http_port = " << acmeHTTPPort << "\n";
  }

  // The binary gets no arguments, so the working directory leads it to its configuration. Starting
  // again in the same test finds the data of the earlier run. A missing start line is reported,
  // but the process is still returned.
  std::unique_ptr<Background> start(const std::map<std::string, std::string>& env, const std::string& name = "server") {
    auto s = std::make_unique<Background>(kBinary, std::vector<std::string>{}, dir_.path(), name, env);
    EXPECT_TRUE(s->waitErr("msg=\"vorlane-server started\"")) << s->err();
    return s;
  }

  // The second variable lets the server verify pebble's self-made HTTPS certificate; leaving it
  // out is how the unverified case provokes its error.
  static std::map<std::string, std::string> caEnv(const Pebble& ca) {
    return {{"VORLANE_ACME_DIRECTORY", ca.directory()}, {"VORLANE_ACME_CA_FILE", ca.httpsCertificate().string()}};
  }

  void stop(Background& s) {
    s.signal(SIGTERM);
    const auto code = s.wait(60s);
    ASSERT_TRUE(code.has_value()) << s.err();
    EXPECT_EQ(*code, 0) << s.err();
  }

  fs::path acmeDir() const { return dir_.path() / "data" / "acme"; }
};

TEST_F(ACME, HTTP01IssuesAndARestartReusesAccountAndCertificate) {
  fs::create_directories(dir_.path() / "ca");
  Pebble ca(dir_.path() / "ca", {.httpPort = httpPort_, .tlsPort = port_});
  writeConfig(httpPort_);
  auto server = start(caEnv(ca));
  ASSERT_TRUE(server->waitErr("msg=\"certificate obtained\"", 90s)) << server->err() << ca.log();
  const std::string fingerprint = attribute(server->err(), "certificate obtained", "fingerprint");
  ASSERT_EQ(fingerprint.size(), 64u) << server->err();
  EXPECT_EQ(attribute(server->err(), "certificate obtained", "challenge"), "http-01");

  // The served chain is pebble's, for the domain, and is what the log announced.
  auto reply = HTTPSGet(port_, "/", std::string(kDomain), std::string(kDomain));
  ASSERT_EQ(reply.status, 200) << reply.error;
  // The TLS handshake, the information page and the log have to agree on one fingerprint.
  EXPECT_EQ(reply.fingerprint, fingerprint);
  EXPECT_EQ(servedFingerprint(reply.body), fingerprint);
  EXPECT_EQ(verifyChain(reply.chainPEM, ca.root()), "");

  // Only the configured name gets a certificate; other names start no order.
  for (const std::string other : {"other.vorlane.test", ""}) {
    auto refused = HTTPSGet(port_, "/healthz", "x", other);
    // Status 0 stands for no HTTP reply, since the connection fails before there is one.
    EXPECT_EQ(refused.status, 0) << "SNI \"" << other << "\"";
    EXPECT_NE(refused.error, "") << "SNI \"" << other << "\"";
  }

  // A client logs in with a signature bound to the ACME certificate it was served.
  {
    Background client("node", {(kE2EDir / "app_client.mjs").string(), std::to_string(port_), "acme", std::string(kDomain)},
                      dir_.path(), "client");
    const auto code = client.wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << client.out() << client.err();
    EXPECT_NE(client.out().find("logged in " + fingerprint), std::string::npos) << client.out();
  }

  // The cache is private.
  EXPECT_EQ(modeOf(acmeDir()), 0700u);
  EXPECT_EQ(modeOf(acmeDir() / "account.key"), 0600u);
  EXPECT_EQ(modeOf(acmeDir() / "certificate.pem"), 0600u);
  EXPECT_EQ(server->err().find("PRIVATE KEY"), std::string::npos) << "no key in the log";
  stop(*server);

  // A restart serves the cached certificate at once and orders nothing.
  const int ordersBefore = occurrences(ca.log(), "POST /order-plz");
  auto again = start(caEnv(ca), "server2");
  auto second = HTTPSGet(port_, "/healthz", std::string(kDomain), std::string(kDomain));
  EXPECT_EQ(second.status, 200) << second.error;
  EXPECT_EQ(second.fingerprint, fingerprint);
  // Absence cannot be waited for, so a possible background order gets one second to show itself.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(again->err().find("obtaining certificate"), std::string::npos) << again->err();
  EXPECT_EQ(occurrences(ca.log(), "POST /order-plz"), ordersBefore);
  stop(*again);
}

TEST_F(ACME, TLSALPN01IssuesWithoutTheHTTPPortEvenWhenNoncesAreRejected) {
  fs::create_directories(dir_.path() / "ca");
  // Pebble still gets an HTTP-01 port, but the server is configured not to listen there. Half of
  // the good nonces are refused, so issuing leans on the server's retries.
  Pebble ca(dir_.path() / "ca", {.httpPort = httpPort_, .tlsPort = port_, .nonceRejectPercent = 50});
  writeConfig(0);
  auto server = start(caEnv(ca));
  ASSERT_TRUE(server->waitErr("msg=\"certificate obtained\"", 90s)) << server->err() << ca.log();
  const std::string fingerprint = attribute(server->err(), "certificate obtained", "fingerprint");
  auto reply = HTTPSGet(port_, "/healthz", std::string(kDomain), std::string(kDomain));
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.fingerprint, fingerprint);
  EXPECT_EQ(verifyChain(reply.chainPEM, ca.root()), "");
  EXPECT_EQ(attribute(server->err(), "certificate obtained", "challenge"), "tls-alpn-01") << "no HTTP-01 without its port";
  stop(*server);
}

TEST_F(ACME, RenewalGivesNewConnectionsTheNewCertificate) {
  fs::create_directories(dir_.path() / "ca");
  Pebble ca(dir_.path() / "ca", {.httpPort = httpPort_, .tlsPort = port_, .validitySeconds = 30});
  writeConfig(httpPort_);
  auto server = start(caEnv(ca));
  ASSERT_TRUE(server->waitErr("msg=\"certificate obtained\"", 90s)) << server->err() << ca.log();
  const std::string first = attribute(server->err(), "certificate obtained", "fingerprint");

  KeptConnection open(port_, std::string(kDomain));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(servedFingerprint(open.get("/")), first);

  // Renewed once a third of the 30 s lifetime remains.
  const size_t firstAt = server->err().find("msg=\"certificate obtained\"");
  // Waits up to about 60 s; with 30 s of validity, renewal is due some 20 s after issuance.
  for (int i = 0; i < 600 && server->err().find("msg=\"certificate obtained\"", firstAt + 1) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  const std::string second = attribute(server->err(), "certificate obtained", "fingerprint", firstAt + 1);
  // Also catches a renewal that did not come: attribute then returns an empty string.
  ASSERT_EQ(second.size(), 64u) << server->err();
  EXPECT_NE(second, first);

  EXPECT_EQ(HTTPSGet(port_, "/healthz", std::string(kDomain), std::string(kDomain)).fingerprint, second);
  EXPECT_EQ(servedFingerprint(open.get("/")), first) << "an open connection keeps its certificate";
  stop(*server);
}

TEST_F(ACME, ACAThatCannotBeReachedOrVerifiedLeavesTheServerRunning) {
  fs::create_directories(dir_.path() / "ca");
  // The CA runs in both cases; the unverified one needs it to answer, and its log shows whether a
  // request came through.
  Pebble ca(dir_.path() / "ca", {.httpPort = httpPort_, .tlsPort = port_});
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"unreachable", {{"VORLANE_ACME_DIRECTORY", "https://127.0.0.1:" + std::to_string(FreePort()) + "/dir"}},
       "Couldn't connect"},
      {"unverified", {{"VORLANE_ACME_DIRECTORY", ca.directory()}}, "SSL certificate problem"},
  };
  writeConfig(httpPort_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ACME clients send their signed requests as POST, so an unchanged count shows that no account
    // or order was attempted.
    const int ordersBefore = occurrences(ca.log(), "POST");
    auto server = start(c.env, c.name);
    ASSERT_TRUE(server->waitErr("msg=\"certificate order failed; TLS handshakes fail until a certificate is obtained\""))
        << server->err();
    const std::string err = server->err();
    EXPECT_NE(err.find("level=WARN msg=\"no certificate yet"), std::string::npos) << err;
    EXPECT_NE(attribute(err, "certificate order failed; TLS handshakes fail until a certificate is obtained", "err")
                  .find(c.why),
              std::string::npos)
        << attribute(err, "certificate order failed; TLS handshakes fail until a certificate is obtained", "err");
    EXPECT_EQ(attribute(err, "certificate order failed; TLS handshakes fail until a certificate is obtained",
                        "retry_in"),
              "1m");
    auto refused = HTTPSGet(port_, "/healthz", std::string(kDomain), std::string(kDomain));
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(occurrences(ca.log(), "POST"), ordersBefore) << "a CA that is not verified gets no request";
    // stop() demands exit code 0, so a pending retry must not hold up or spoil the shutdown.
    stop(*server);
  }
}

}  // namespace
}  // namespace vorlane::e2e
