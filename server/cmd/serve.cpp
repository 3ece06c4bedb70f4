#include "cmd/serve.hpp"

#include <atomic>
#include <cstdlib>
#include <stop_token>

#include "app/app.hpp"
#include "cmd/notify.hpp"
#include "cmd/signals.hpp"

namespace vorlane::cmd {

Result<> serve(const config::Config& cfg, const log::Logger& logger) {
  std::stop_source root;
  std::atomic<bool> stoppingSent{false};
  const auto notifyStopping = [&stoppingSent] {
    if (!stoppingSent.exchange(true)) notifyServiceManager("STOPPING=1");
  };
  // Watch the signals before any server thread exists, so that every thread
  // inherits the blocked mask and only the watcher sees them. The first interrupt
  // or terminate starts the orderly shutdown; a second one, while that shutdown is
  // still running (waiting for slow clients, say), ends the process at once.
  std::atomic<int> stopRequests{0};
  auto signals = SignalWatcher::Start([&] {
    if (stopRequests.fetch_add(1) == 0) {
      notifyStopping();
      root.request_stop();
      return;
    }
    // The logger flushes each record; nothing else is worth waiting for.
    logger.error("stop requested again while shutting down: exiting now");
    std::_Exit(1);
  });
  if (!signals) return std::unexpected(signals.error());

  auto server = app::Server::New({.Config = &cfg, .Logger = logger, .Stop = root.get_token()});
  if (!server) return std::unexpected(server.error());

  (*signals)->OnHangup([&] {
    if (auto r = (*server)->ReloadTLS(); !r) logger.error("certificate reload failed", {{"err", r.error()}});
  });
  auto result = (*server)->Run(root.get_token(), [] { notifyServiceManager("READY=1"); });
  notifyStopping();
  // No reload may run once the server is gone.
  (*signals)->OnHangup(nullptr);
  signals->reset();
  return result;
}

}  // namespace vorlane::cmd
