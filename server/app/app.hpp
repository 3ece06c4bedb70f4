// The server assembly: turns a validated configuration into one running server
// (data directory, database, bootstrap admin key, certificate provider, limited
// TCP listener, port multiplexer, media engine, file service, hub and the HTTPS
// routes), runs it until told to stop, and shuts it down in a fixed order.
//
//   auto srv = app::Server::New({.Config = &cfg, .Logger = logger});
//   (*srv)->Run(stop);          // blocks: serving, then the orderly shutdown
//   (*srv)->ReloadTLS();        // any thread, e.g. on a hang-up signal
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "config/config.hpp"
#include "log/log.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::app {

// How long the orderly shutdown may take before connections are cut.
inline constexpr std::chrono::seconds kShutdownDeadline{10};

struct Params {
  const config::Config* Config = nullptr;  // required, validated; read during New only
  std::optional<log::Logger> Logger{};     // the process default logger when unset
  // Where the bootstrap admin banner goes; standard error when unset. The key itself
  // is printed only when this stream is a terminal: a log file or the journal gets
  // the key file's path instead.
  FILE* Banner = nullptr;
  // Read time-out of HTTPS requests; below 1 ms means 30 s.
  std::chrono::milliseconds ReadTimeout{0};
  // Start-up gives up (and releases what it built) once this fires.
  std::stop_token Stop{};
};

class Server {
 public:
  struct Parts;

  // Builds every component in order; on failure releases what was built.
  static Result<std::unique_ptr<Server>> New(Params params);
  // Releases what Run did not (when Run never ran) and stops the worker threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until `stop` fires (no error) or a serving task fails (its error), then
  // shuts down in order. `started` is called once everything serves and the
  // start-up summary was logged. Only the first call runs; later calls fail.
  Result<> Run(std::stop_token stop, std::function<void()> started = {});

  // Re-reads the certificate files ("files" mode); the old certificate stays in
  // service when that fails. Any thread.
  Result<> ReloadTLS();

 private:
  explicit Server(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> p_;
};

}  // namespace vorlane::app
