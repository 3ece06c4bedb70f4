// The ACME certificate manager: obtains and renews the certificate of one domain
// in the background and hands it to TLS handshakes, answers the CA's HTTP-01 and
// TLS-ALPN-01 challenges, and keeps its account key and certificate in a private
// cache directory.
//
// Handshakes never wait on the network: they get the certificate held now, or
// fail with a clear error while the first one is still being obtained. Orders run
// one at a time on the manager's own thread, and across processes sharing the
// cache directory (a lock file). Failures back off, doubling from minBackoff up
// to maxBackoff (or longer when the CA asks with Retry-After), while the old
// certificate stays in service.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "log/log.hpp"
#include "tlsutil/provider.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::acme {

inline constexpr std::string_view kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";

struct ManagerOptions {
  std::string domain{};
  std::string email{};                // account contact, may be empty
  std::filesystem::path cacheDir{};   // private directory, made by the caller
  std::string directoryURL{kLetsEncryptDirectory};
  std::filesystem::path extraRoots{}; // further trusted roots for the CA's HTTPS (PEM), may be empty
  bool httpChallenge = true;          // HTTP-01 is answered (an HTTP-01 listener runs)
  log::Logger log;
  std::chrono::seconds minBackoff{60};
  std::chrono::seconds maxBackoff{std::chrono::hours(4)};
};

class Manager final : public tlsutil::CertificateSource {
 public:
  // Loads the cached certificate (if any). Nothing is ordered before Start.
  static Result<std::unique_ptr<Manager>> New(ManagerOptions options);
  // Starts the background thread that obtains and renews the certificate; call
  // once the challenge ports answer. Later calls do nothing.
  void Start();
  // Stops the background thread (an order in progress is abandoned).
  ~Manager() override;

  Result<std::shared_ptr<const tlsutil::CertifiedKey>> GetCertificate(const tlsutil::ClientHello& hello) override;
  std::optional<std::string> HTTPChallenge(std::string_view token) override;

  struct State;

 private:
  explicit Manager(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Whether a handshake is a TLS-ALPN-01 validation: the client offers exactly
// "acme-tls/1" and nothing else.
bool IsChallengeHello(const tlsutil::ClientHello& hello);

}  // namespace vorlane::acme
