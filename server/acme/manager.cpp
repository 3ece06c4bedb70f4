#include "acme/manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/chrono.h>
#include <openssl/x509v3.h>

#include "acme/client.hpp"
#include "acme/jws.hpp"
#include "fsperm/fsperm.hpp"
#include "tlsutil/ossl.hpp"
#include "vorlane/core/quote.hpp"

namespace vorlane::acme {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kAccountKeyFile = "account.key";
// The certificate's private key followed by its chain, written in one atomic step
// so that a crash never leaves a key beside another certificate.
constexpr std::string_view kCertificateFile = "certificate.pem";
constexpr std::string_view kLockFile = "lock";
constexpr std::string_view kHTTP01 = "http-01";
constexpr std::string_view kTLSALPN01 = "tls-alpn-01";
constexpr std::string_view kACMETLS = "acme-tls/1";
// How long one order may take before it is given up.
constexpr auto kOrderDeadline = 3min;
// While another process holds the order lock, look again this often.
constexpr auto kLockedRetry = 15s;
// A held certificate is looked at again at least this often (another process
// sharing the cache may have renewed it).
constexpr auto kMaxSleep = 1h;

Result<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open {}", path.string());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.size() > (1 << 20)) return fail("{}: file too large", path.string());
  return text;
}

Clock::time_point timeOf(const ASN1_TIME* t) {
  struct tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return Clock::from_time_t(timegm(&tm));
}

// DNS names only: the domain names a file in the cache and is sent to the CA.
bool validDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  char prev = '.';
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (prev == '.' || prev == '-') return false;
      label = 0;
    } else if (alnum || (c == '-' && prev != '.')) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return prev != '.' && prev != '-';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string formatDuration(std::chrono::seconds d) {
  if (d.count() % 3600 == 0) return fmt::format("{}h", d.count() / 3600);
  if (d.count() % 60 == 0) return fmt::format("{}m", d.count() / 60);
  return fmt::format("{}s", d.count());
}

// An exclusive lock on a file, held until destruction.
class FileLock {
 public:
  static std::optional<FileLock> TryLock(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

struct Issued {
  std::shared_ptr<const tlsutil::CertifiedKey> cert;
  Clock::time_point notBefore, notAfter;
  std::string_view challenge{};  // how the CA validated it, when it was just issued
};

// A certificate for domain that is in force now and whose key belongs to it.
Result<Issued> checkCertificate(std::string_view pem, std::string_view domain, Clock::time_point now) {
  auto cert = tlsutil::CertifiedKey::FromPEM(pem, pem);
  if (!cert) return fail(cert.error());
  X509* leaf = (*cert)->Leaf();
  if (X509_check_host(leaf, domain.data(), domain.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1)
    return fail("the certificate is not for {}", quote(domain));
  Issued out{*cert, timeOf(X509_get0_notBefore(leaf)), timeOf(X509_get0_notAfter(leaf)), {}};
  if (out.notAfter <= now) return fail("the certificate expired");
  return out;
}

// Renew once less than a third of the lifetime remains.
Clock::time_point renewalTime(const Issued& c) { return c.notBefore + (c.notAfter - c.notBefore) * 2 / 3; }

}  // namespace

bool IsChallengeHello(const tlsutil::ClientHello& hello) {
  return hello.alpnOffered.size() == 1 && hello.alpnOffered.front() == kACMETLS;
}

struct Manager::State {
  ManagerOptions opt;
  HTTPClient http;

  std::mutex mu;  // guards the members below
  std::optional<Issued> current;
  std::map<std::string, std::string, std::less<>> httpTokens;  // token -> key authorization
  std::shared_ptr<const tlsutil::CertifiedKey> alpnCert;

  std::condition_variable_any wake;
  std::atomic<bool> stopping{false};  // ends a request to the CA in progress
  std::jthread worker;

  explicit State(ManagerOptions o) : opt(std::move(o)), http(opt.extraRoots, [this] { return stopping.load(); }) {}

  fs::path file(std::string_view name) const { return opt.cacheDir / name; }

  // Sleeps for d or until stop; false when stopped.
  bool sleepFor(std::stop_token stop, Clock::duration d) {
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }

  // Takes the cached certificate when it is good and newer than the one held.
  void loadCache() {
    auto pem = readSmallFile(file(kCertificateFile));
    if (!pem) return;
    auto issued = checkCertificate(*pem, opt.domain, Clock::now());
    if (!issued) {
      opt.log.warn("cached certificate not used", {{"err", issued.error()}});
      return;
    }
    std::lock_guard lock(mu);
    if (!current || current->notAfter < issued->notAfter) current = std::move(*issued);
  }

  std::optional<Issued> held() {
    std::lock_guard lock(mu);
    return current;
  }

  Result<ECKey> accountKey() {
    const fs::path path = file(kAccountKeyFile);
    if (auto pem = readSmallFile(path)) {
      auto key = ECKey::FromPEM(*pem);
      if (!key) return fail(key.error().wrap(path.string()));
      return key;
    }
    auto key = ECKey::Generate();
    if (!key) return fail(key.error());
    auto pem = key->PEM();
    if (!pem) return fail(pem.error());
    if (auto r = fsperm::WriteFile(path, *pem); !r) return fail(r.error());
    opt.log.info("new ACME account key created", {{"path", path.string()}});
    return key;
  }

  void run(std::stop_token stop) {
    auto backoff = std::chrono::seconds(0);
    while (!stop.stop_requested()) {
      auto wait = step(stop, backoff);
      if (!sleepFor(stop, wait)) return;
    }
  }

  // One round: renews when due; gives the time until the next round.
  Clock::duration step(std::stop_token stop, std::chrono::seconds& backoff) {
    loadCache();
    auto cert = held();
    const auto now = Clock::now();
    if (cert && now < renewalTime(*cert)) return std::min<Clock::duration>(renewalTime(*cert) - now, kMaxSleep);

    auto lock = FileLock::TryLock(file(kLockFile));
    if (!lock) {
      opt.log.info("another process is ordering the certificate; waiting for it", {{"domain", opt.domain}});
      return kLockedRetry;
    }
    // The process that held the lock may have stored a fresh certificate.
    loadCache();
    cert = held();
    if (cert && Clock::now() < renewalTime(*cert)) return std::min<Clock::duration>(renewalTime(*cert) - now, kMaxSleep);

    opt.log.info(cert ? "renewing certificate" : "obtaining certificate",
                 {{"domain", opt.domain}, {"directory", opt.directoryURL}});
    std::optional<std::chrono::seconds> retryAfter;
    auto issued = obtain(stop, retryAfter);
    if (issued) {
      backoff = std::chrono::seconds(0);
      const Issued fresh = std::move(*issued);
      opt.log.info("certificate obtained",
                   {{"domain", opt.domain}, {"challenge", fresh.challenge}, {"fingerprint", fresh.cert->Fingerprint()},
                    {"not_after", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(Clock::to_time_t(fresh.notAfter)))}});
      std::lock_guard guard(mu);
      current = fresh;
      return std::min<Clock::duration>(std::max<Clock::duration>(renewalTime(fresh) - Clock::now(), 1s), kMaxSleep);
    }
    if (stop.stop_requested()) return 0s;
    backoff = std::clamp(backoff * 2, opt.minBackoff, opt.maxBackoff);
    auto wait = std::max(backoff, retryAfter.value_or(0s));
    opt.log.warn(cert ? "certificate renewal failed; the current certificate stays in service"
                      : "certificate order failed; TLS handshakes fail until a certificate is obtained",
                 {{"domain", opt.domain}, {"err", issued.error()}, {"retry_in", formatDuration(wait)}});
    return wait;
  }

  Result<Issued> obtain(std::stop_token stop, std::optional<std::chrono::seconds>& retryAfter) {
    auto key = accountKey();
    if (!key) return fail(key.error().wrap("account key"));
    Client client(opt.directoryURL, http, *key);
    auto result = [&]() -> Result<Issued> {
      if (auto r = client.Register(opt.email); !r) return fail(r.error());
      std::vector<std::string_view> kinds;
      if (opt.httpChallenge) kinds.push_back(kHTTP01);
      kinds.push_back(kTLSALPN01);
      Result<Issued> last = fail("no challenge type to try");
      for (const auto kind : kinds) {
        bool validationFailed = false;
        last = order(stop, client, kind, validationFailed);
        if (last || !validationFailed || stop.stop_requested()) return last;
        opt.log.warn("challenge validation failed", {{"domain", opt.domain}, {"challenge", kind}, {"err", last.error()}});
      }
      return last;
    }();
    if (!result) retryAfter = client.RetryAfter();
    return result;
  }

  // Polls until `done` says the resource left its pending states, or the deadline.
  template <typename T, typename Fetch, typename Done>
  Result<T> poll(std::stop_token stop, Client& client, Clock::time_point deadline, Fetch fetch, Done done) {
    for (;;) {
      auto r = fetch();
      if (!r || done(*r)) return r;
      if (Clock::now() >= deadline) return fail("the CA did not finish in time");
      const auto pause = std::clamp<std::chrono::seconds>(client.RetryAfter().value_or(1s), 1s, 10s);
      if (!sleepFor(stop, pause)) return fail("stopped");
    }
  }

  // Serves a challenge response while it lives.
  struct Responder {
    State& s;
    std::string token;
    ~Responder() {
      std::lock_guard lock(s.mu);
      s.httpTokens.erase(token);
      s.alpnCert.reset();
    }
  };

  Result<Issued> order(std::stop_token stop, Client& client, std::string_view kind, bool& validationFailed) {
    const auto deadline = Clock::now() + kOrderDeadline;
    auto created = client.NewOrder(opt.domain);
    if (!created) return fail(created.error());
    Order ord = std::move(*created);

    for (const auto& url : ord.authorizations) {
      auto authz = client.GetAuthorization(url);
      if (!authz) return fail(authz.error());
      if (authz->status == "valid") continue;
      if (authz->status != "pending") return fail("authorization for {} is {}", authz->domain, authz->status);
      auto it = std::ranges::find_if(authz->challenges, [&](const Challenge& c) { return c.type == kind; });
      if (it == authz->challenges.end()) {
        validationFailed = true;
        return fail("the CA offers no {} challenge", kind);
      }
      const std::string keyAuth = client.KeyAuthorization(it->token);
      Responder responder{*this, it->token};
      if (kind == kHTTP01) {
        std::lock_guard lock(mu);
        httpTokens[it->token] = keyAuth;
      } else {
        auto cert = ChallengeCertificate(opt.domain, keyAuth);
        if (!cert) return fail(cert.error().wrap("challenge certificate"));
        std::lock_guard lock(mu);
        alpnCert = std::move(*cert);
      }
      if (auto r = client.AcceptChallenge(it->url); !r) return fail(r.error());
      auto final = poll<Authorization>(
          stop, client, deadline, [&] { return client.GetAuthorization(url); },
          [](const Authorization& a) { return a.status != "pending" && a.status != "processing"; });
      if (!final) return fail(final.error());
      if (final->status != "valid") {
        validationFailed = true;
        std::string why = final->status;
        for (const auto& c : final->challenges)
          if (c.type == kind && c.error) why = c.error->detail.empty() ? c.error->type : c.error->detail;
        return fail("{} validation of {}: {}", kind, opt.domain, why);
      }
    }

    auto ready = poll<Order>(
        stop, client, deadline, [&] { return client.GetOrder(ord.url); },
        [](const Order& o) { return o.status != "pending"; });
    if (!ready) return fail(ready.error());
    if (ready->status != "ready" && ready->status != "valid") return fail("order is {}", ready->status);

    auto certKey = ECKey::Generate();
    if (!certKey) return fail(certKey.error());
    auto csr = CertificateRequest(opt.domain, *certKey);
    if (!csr) return fail(csr.error());
    auto finalized = client.Finalize(*ready, *csr);
    if (!finalized) return fail(finalized.error());
    auto valid = poll<Order>(
        stop, client, deadline, [&] { return client.GetOrder(ord.url); },
        [](const Order& o) { return o.status != "processing" && o.status != "ready"; });
    if (!valid) return fail(valid.error());
    if (valid->status != "valid" || valid->certificate.empty()) return fail("order is {}", valid->status);

    auto chain = client.Certificate(valid->certificate);
    if (!chain) return fail(chain.error());
    auto keyPEM = certKey->PEM();
    if (!keyPEM) return fail(keyPEM.error());
    const std::string bundle = *keyPEM + *chain;
    auto issued = checkCertificate(bundle, opt.domain, Clock::now());
    if (!issued) return fail(issued.error().wrap("issued certificate refused"));
    if (auto r = fsperm::WriteFile(file(kCertificateFile), bundle); !r) return fail(r.error());
    issued->challenge = kind;
    return issued;
  }
};

Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  options.domain = lower(options.domain);
  if (!validDomain(options.domain)) return fail("acme: {} is not a DNS name", quote(options.domain));
  if (options.directoryURL.empty()) options.directoryURL = kLetsEncryptDirectory;
  auto state = std::make_shared<State>(std::move(options));
  state->loadCache();
  if (!state->held())
    state->opt.log.warn("no certificate yet: TLS handshakes fail until the ACME CA issues one",
                        {{"domain", state->opt.domain}});
  return std::unique_ptr<Manager>(new Manager(std::move(state)));
}

void Manager::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->worker.joinable()) return;
  state_->worker = std::jthread([s = state_.get()](std::stop_token stop) { s->run(stop); });
}

Manager::Manager(std::shared_ptr<State> state) : state_(std::move(state)) {}

Manager::~Manager() {
  std::jthread worker;
  {
    std::lock_guard lock(state_->mu);
    worker = std::move(state_->worker);
  }
  state_->stopping = true;
  worker.request_stop();  // wakes its waits; the jthread joins on destruction
}

Result<std::shared_ptr<const tlsutil::CertifiedKey>> Manager::GetCertificate(const tlsutil::ClientHello& hello) {
  const std::string& domain = state_->opt.domain;
  if (hello.serverName.empty()) return fail("acme: the client sent no server name (only {} is served)", quote(domain));
  if (hello.serverName != domain)
    return fail("acme: no certificate for host {} (only {} is served)", quote(hello.serverName), quote(domain));
  std::lock_guard lock(state_->mu);
  if (IsChallengeHello(hello)) {
    if (!state_->alpnCert) return fail("acme: no TLS-ALPN-01 challenge pending for {}", quote(domain));
    return state_->alpnCert;
  }
  if (!state_->current) return fail("acme: no certificate for {} yet: it is being obtained from the CA", quote(domain));
  return state_->current->cert;
}

std::optional<std::string> Manager::HTTPChallenge(std::string_view token) {
  std::lock_guard lock(state_->mu);
  auto it = state_->httpTokens.find(token);
  if (it == state_->httpTokens.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorlane::acme
