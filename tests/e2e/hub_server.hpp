// A signalling server on a loopback port for end-to-end tests: the store, the
// HTTPS/WebSocket server, the hub and (optionally) the file service wired as the
// server wires them, with a self-signed certificate and the recording media
// engine. Real clients (Node with ws and node:crypto, curl) talk to it over TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "sfu/recording_engine.hpp"

namespace vorlane::store {
class Store;
}
namespace vorlane::files {
class Service;
}

namespace vorlane::e2e {

struct HubServerOptions {
  std::chrono::nanoseconds HelloTimeout = std::chrono::seconds(1);
  std::chrono::nanoseconds TempChannelTTL = std::chrono::milliseconds(300);
  std::chrono::nanoseconds WriteTimeout{0};  // the hub's default
  int MaxConnsPerIP = 0;                     // the hub's default
  std::int64_t MaxUsers = 64;                // the server's user limit on first start
  int ChatPer10s = 0;                        // the hub's default
  int RequestsPerSec = 0;                    // the hub's default
  bool QuietLog = false;                     // log warnings and errors only
  // Mounts the file service at "/api/files" and lets the hub issue its tokens.
  bool Files = false;
  std::int64_t MaxUploadBytes = 0;
  std::int64_t UploadQuota = 0;  // the service's default
};

class HubServer {
 public:
  // Starts serving on 127.0.0.1 at a free port; startError() says why it did not.
  explicit HubServer(HubServerOptions opts = {});
  // Shuts the hub and the HTTPS server down and waits for every task.
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  const std::string& startError() const { return startError_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dataDir() const { return dir_.path(); }
  sfu::testing::RecordingEngine& engine() { return engine_; }
  store::Store& store() { return *store_; }
  files::Service* files() { return files_.get(); }

  // Moves the file service's clock (token expiry, quota windows) forward.
  void advanceFileClock(std::chrono::nanoseconds d);
  // Every line the hub and the file service logged so far (info and above).
  std::string log() const;
  // Shuts down now (also done by the destructor); gives the first error.
  std::string shutdown();

 private:
  struct Runtime;
  std::string start(HubServerOptions opts);

  TempDir dir_{"hub-server"};
  sfu::testing::RecordingEngine engine_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<files::Service> files_;
  std::unique_ptr<Runtime> rt_;
  std::string startError_;
  std::uint16_t port_ = 0;
};

// The folder of the Node test clients.
std::filesystem::path NodeDir();

struct NodeOutcome {
  int status = -1;
  std::string output;  // standard output and error, interleaved
};

// Runs `node <script> <args...>` in NodeDir(); onLine sees each line as it is
// printed, so a test can act while the client is still running.
NodeOutcome RunNode(const std::string& script, const std::vector<std::string>& args,
                    const std::function<void(const std::string&)>& onLine = {});

}  // namespace vorlane::e2e
