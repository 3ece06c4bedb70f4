// Hub under many idle sessions: the store, the HTTPS/WebSocket server and the hub
// served in this process on 127.0.0.1 (media engine replaced by the recording
// double), with a Node load client (tests/e2e/node/hub_load.mjs) that logs N
// identities in over wss and keeps them idle. Prints logins per second, the
// server's resident memory per session and the latency of "ping" requests under
// that load. Figures only; nothing is judged here.
//
//   build/<dir>/bench/hub_load [--clients 500] [--concurrency 8] [--pings 2000]
//
// All sessions come from one address, so the bench raises the per-address
// connection limit to the number of clients; the server still lets at most eight
// handshakes of one address run at once, hence the default concurrency.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hub_server.hpp"

namespace {

// Resident memory of this process in KiB (VmRSS).
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Flags {
  int clients = 500;
  int concurrency = 8;
  int pings = 2000;
};

bool parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int* target = arg == "--clients" ? &f.clients : arg == "--concurrency" ? &f.concurrency
                                                  : arg == "--pings"       ? &f.pings
                                                                           : nullptr;
    if (target == nullptr || i + 1 >= argc) return false;
    *target = std::atoi(argv[++i]);
    if (*target < 1) return false;
  }
  return f.clients <= 2048;  // the server admits at most 2048 others
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parse(argc, argv, flags)) {
    std::fprintf(stderr, "usage: hub_load [--clients 1..2048] [--concurrency n] [--pings n]\n");
    return 2;
  }
  using vorlane::e2e::HubServer;
  vorlane::e2e::HubServerOptions o;
  o.MaxConnsPerIP = flags.clients;
  o.MaxUsers = flags.clients;
  o.QuietLog = true;
  o.HelloTimeout = std::chrono::seconds(10);
  HubServer server(o);
  if (!server.startError().empty()) {
    std::fprintf(stderr, "hub_load: %s\n", server.startError().c_str());
    return 1;
  }
  const long before = residentKiB();
  long idle = -1;
  auto run = vorlane::e2e::RunNode(
      "hub_load.mjs",
      {std::to_string(server.port()), std::to_string(flags.clients), std::to_string(flags.concurrency),
       std::to_string(flags.pings)},
      [&](const std::string& line) {
        if (line.rfind("IDLE", 0) == 0) idle = residentKiB();
      });
  if (run.status != 0) {
    std::fprintf(stderr, "hub_load: the load client failed:\n%s", run.output.c_str());
    return 1;
  }

  int logins = 0, pings = 0;
  double loginMs = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
  for (std::size_t at = 0; at < run.output.size();) {
    const auto end = run.output.find('\n', at);
    const std::string line = run.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::sscanf(line.c_str(), "LOGINS %d %lf", &logins, &loginMs);
    std::sscanf(line.c_str(), "PINGS %d %lf %lf %lf %lf", &pings, &p50, &p90, &p99, &max);
    if (end == std::string::npos) break;
    at = end + 1;
  }

#if defined(__SANITIZE_ADDRESS__)
  std::printf("note: built with AddressSanitizer; memory and times are inflated\n");
#endif
  std::printf("sessions        %d logged in over wss, %d handshakes at a time\n", logins, flags.concurrency);
  std::printf("logins          %.0f per second (%.2f s for all)\n", loginMs > 0 ? logins * 1000.0 / loginMs : 0.0,
              loginMs / 1000.0);
  if (before > 0 && idle > 0 && logins > 0) {
    std::printf("memory          %.1f MiB resident before, %.1f MiB idle with all sessions: %.1f KiB per session\n",
                before / 1024.0, idle / 1024.0, static_cast<double>(idle - before) / logins);
  }
  std::printf("ping -> reply   %d requests one at a time: p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n", pings,
              p50, p90, p99, max);
  const std::string err = server.shutdown();
  if (!err.empty()) std::fprintf(stderr, "hub_load: shutdown: %s\n", err.c_str());
  return 0;
}
