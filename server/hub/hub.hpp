// The session hub: the in-memory heart of the server. It owns every client
// connection of the signalling endpoint "/ws", the logged-in users, the channel
// tree, the rate limiters and the server settings, all under one lock, and tells
// the media engine who hears whom.
//
//   auto hub = hub::Hub::New(opts);            // loads settings and channels
//   router.handle("/ws", hub->Handler());      // serves connections
//   co_await hub->Shutdown(10s);               // notice, close 1001, wait
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "httpd/http.hpp"
#include "hub/conn.hpp"
#include "hub/limiter.hpp"
#include "hub/timers.hpp"
#include "log/log.hpp"
#include "sfu/api.hpp"
#include "store/store.hpp"
#include "vorlane/core/error.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::metrics {
class Registry;
}

namespace vorlane::hub {

// What the hub needs of the file service.
class FileService {
 public:
  virtual ~FileService() = default;
  // The largest upload accepted, told to clients in the welcome.
  virtual std::int64_t MaxUploadBytes() const = 0;
  // A new short-lived credential of the file API for uid ("file.token"). A service
  // that does not issue them answers with an error, which clients see as "internal".
  virtual Result<proto::FileToken> IssueToken(std::string_view uid) {
    (void)uid;
    return fail("file tokens are not issued by this file service");
  }
  // Invalidates every file token of uid (a ban).
  virtual void RevokeUID(std::string_view uid) { (void)uid; }
};

struct ScreenOptions {
  bool Enabled = false;
  std::int64_t MaxSourcesPerUser = 0;
  std::int64_t MaxKbps = 0;
};

// Zero values take the defaults written beside them.
struct Options {
  store::Store* Store = nullptr;         // required
  sfu::EngineAPI* Engine = nullptr;      // required; screen sharing when it is a sfu::VideoAPI too
  std::shared_ptr<FileService> Files{};  // may be absent
  boost::asio::any_io_executor Executor{};  // required: timers and the hub's own tasks
  std::shared_ptr<hub::Timers> Timers{};    // default: Asio timers on Executor
  log::Logger Logger = log::Default();
  std::string Software{};                // "vorlane-server"
  std::string ServerPassword{};          // "" = none
  bool AllowUserTempChannels = false;
  int MaxConnsPerIP = 0;                 // 8
  bool BindAuthToCert = false;
  // The fingerprint of the certificate served on a connection. Required.
  std::function<std::string(const httpd::Connection&)> CertFingerprint{};
  std::vector<proto::ICEServer> ICEServers{};
  int ChatPer10s = 0;                    // 10
  int RequestsPerSec = 0;                // 20
  std::int64_t HistoryDays = 0;
  std::string AdminTokenFile{};          // removed once the bootstrap key is redeemed
  std::function<bool()> DiskLow{};       // true while free space is below the minimum
  ScreenOptions Screen{};
  metrics::Registry* Metrics = nullptr;  // where the hub's counters go; none = not exported
  std::chrono::nanoseconds TempChannelTTL{0};        // 30 s
  std::chrono::nanoseconds HelloTimeout{0};          // 5 s
  std::chrono::nanoseconds PingInterval{0};          // 15 s
  std::chrono::nanoseconds PongTimeout{0};           // 30 s
  std::chrono::nanoseconds WriteTimeout{0};          // 5 s
  int SendQueue = 0;                                 // 512
  std::chrono::nanoseconds PeerClosedGrace{0};       // 500 ms
  std::chrono::nanoseconds ScreenPendingTimeout{0};  // 30 s
  std::function<WallTime()> Now{};                   // system clock: times on the wire
  std::function<TimePoint()> Monotonic{};            // steady clock: limits and time-outs
};

// A connection handed to the hub without the HTTP layer (already upgraded).
struct ConnInfo {
  std::string remoteAddress;  // as the socket reports it, with or without port
  std::string fingerprint;    // the certificate fingerprint served on it
};

// Current settings and the number of logged-in users (the information page).
struct HubInfo {
  proto::ServerInfo Server;
  int Users = 0;
};

class Core;

class Hub {
 public:
  static Result<std::unique_ptr<Hub>> New(Options opts);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The handler of "/ws": admission, upgrade, then the connection's whole life.
  boost::asio::awaitable<httpd::Response> ServeHTTP(httpd::Request& request);
  httpd::Handler Handler();

  // Serves a connection that is already a WebSocket, with the same admission as
  // ServeHTTP. Gives 0 when it was served, else the HTTP status it would have been
  // refused with (503, 429).
  boost::asio::awaitable<int> Serve(std::shared_ptr<Conn> conn, ConnInfo info);

  // Tells logged-in clients, closes every connection with 1001 "server shutdown"
  // and waits until all are served to the end. When the timeout passes first, the
  // connections are closed at once and the error says so.
  boost::asio::awaitable<Result<void>> Shutdown(std::chrono::milliseconds timeout);

  HubInfo Info() const;

  // For tests and tools inside the hub.
  Core& core() { return *core_; }

 private:
  explicit Hub(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace vorlane::hub
