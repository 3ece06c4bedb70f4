// Chat under load: the store, the HTTPS/WebSocket server and the hub served in
// this process on 127.0.0.1 (media engine replaced by the recording double), with
// a Node load client (tests/e2e/node/chat_load.mjs): N senders write into one
// channel of M listeners. Prints messages stored and delivered per second, the
// time from sending to arrival (p50, p99), the server's CPU time per delivered
// message, and the latency of history pages over a conversation of many stored
// messages. Figures only; nothing is judged here.
//
//   build/<dir>/bench/chat_load [--senders 10] [--listeners 200] [--messages 200]
//                               [--window 4] [--stored 1000000] [--pages 200]
//
// All clients come from one address: the bench lifts the per-address connection
// limit and the chat and request rates, which would otherwise measure the limiter.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "hub_server.hpp"
#include "store/store.hpp"

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

bool parse(int argc, char** argv, std::map<std::string, long>& flags) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || !flags.contains(name.substr(2)) || i + 1 >= argc) return false;
    flags[name.substr(2)] = std::atol(argv[i + 1]);
    if (flags[name.substr(2)] < 0) return false;
  }
  return flags["senders"] >= 1 && flags["listeners"] >= 1 && flags["window"] >= 1 &&
         flags["senders"] + flags["listeners"] <= 2048;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, long> flags = {{"senders", 10}, {"listeners", 200}, {"messages", 200},
                                       {"window", 4},   {"stored", 1000000}, {"pages", 200}};
  if (!parse(argc, argv, flags)) {
    std::fprintf(stderr,
                 "usage: chat_load [--senders n] [--listeners n] [--messages n] [--window n] [--stored n] "
                 "[--pages n]\n");
    return 2;
  }
  const int clients = static_cast<int>(flags["senders"] + flags["listeners"]);
  vorlane::e2e::HubServerOptions o;
  o.MaxConnsPerIP = clients;
  o.MaxUsers = clients;
  o.QuietLog = true;
  o.HelloTimeout = std::chrono::seconds(10);
  o.ChatPer10s = 100000000;
  o.RequestsPerSec = 100000000;
  vorlane::e2e::HubServer server(o);
  if (!server.startError().empty()) {
    std::fprintf(stderr, "chat_load: %s\n", server.startError().c_str());
    return 1;
  }

  // The history conversation: the server chat, filled directly through the store.
  const auto fillStarted = std::chrono::steady_clock::now();
  std::uint64_t newest = 0;
  for (long i = 0; i < flags["stored"]; ++i) {
    vorlane::store::Message m;
    m.Conv = vorlane::store::ServerConv();
    m.FromUID = "benchbenchbenchbench00";
    m.FromNick = "bench";
    m.Text = "stored message " + std::to_string(i) + " with some words to make it an ordinary line of chat";
    m.TS = 1714564800000 + i;
    if (auto r = server.store().InsertMessage(vorlane::store::Ctx::Background(), m); !r) {
      std::fprintf(stderr, "chat_load: insert: %s\n", r.error().text().c_str());
      return 1;
    }
    newest = m.ID;
  }
  const double fillSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStarted).count();

  double cpuStart = 0, cpuEnd = 0;
  auto run = vorlane::e2e::RunNode(
      "chat_load.mjs",
      {std::to_string(server.port()), std::to_string(flags["senders"]), std::to_string(flags["listeners"]),
       std::to_string(flags["messages"]), std::to_string(flags["window"]), std::to_string(flags["pages"]),
       std::to_string(newest)},
      [&](const std::string& line) {
        if (line.rfind("START", 0) == 0) cpuStart = cpuSeconds();
        if (line.rfind("END", 0) == 0) cpuEnd = cpuSeconds();
      });
  if (run.status != 0) {
    std::fprintf(stderr, "chat_load: the load client failed:\n%s", run.output.c_str());
    return 1;
  }
  long stored = 0, deliveries = 0, pages = 0, perPage = 0;
  double ms = 0, p50 = 0, p99 = 0, h50 = 0, h99 = 0;
  for (std::size_t at = 0; at < run.output.size();) {
    const auto end = run.output.find('\n', at);
    const std::string line = run.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::sscanf(line.c_str(), "CHAT %ld %ld %lf %lf %lf", &stored, &deliveries, &ms, &p50, &p99);
    std::sscanf(line.c_str(), "HISTORY %ld %lf %lf %ld", &pages, &h50, &h99, &perPage);
    if (end == std::string::npos) break;
    at = end + 1;
  }

#if defined(__SANITIZE_ADDRESS__)
  std::printf("note: built with AddressSanitizer; times are inflated\n");
#endif
  const double sec = ms / 1000.0;
  std::printf("chat            %ld senders -> one channel of %ld listeners, %ld unanswered sends per sender\n",
              flags["senders"], flags["listeners"], flags["window"]);
  std::printf("stored          %ld messages in %.2f s: %.0f per second\n", stored, sec, sec > 0 ? stored / sec : 0.0);
  std::printf("delivered       %ld to listeners: %.0f per second\n", deliveries, sec > 0 ? deliveries / sec : 0.0);
  std::printf("send -> arrival p50 %.0f us, p99 %.0f us\n", p50, p99);
  if (deliveries > 0) {
    std::printf("server CPU      %.2f s: %.2f us per delivered message, %.0f us per stored message\n",
                cpuEnd - cpuStart, (cpuEnd - cpuStart) * 1e6 / deliveries,
                stored > 0 ? (cpuEnd - cpuStart) * 1e6 / stored : 0.0);
  }
  std::printf("history         %ld stored messages (filled in %.1f s); %ld pages of up to 200 (%ld on average): "
              "p50 %.0f us, p99 %.0f us\n",
              flags["stored"], fillSeconds, pages, perPage, h50, h99);
  const std::string err = server.shutdown();
  if (!err.empty()) std::fprintf(stderr, "chat_load: shutdown: %s\n", err.c_str());
  return 0;
}
