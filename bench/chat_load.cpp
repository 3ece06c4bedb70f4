// Chat under load against the server binary: a database of many stored messages is
// made first through the store (insert rate and size on disk), then the built
// vorlane-server serves it on 127.0.0.1 and a Node load client
// (tests/e2e/node/chat_load.mjs) logs N senders and M listeners into one channel.
// Prints messages sent and delivered per second, the time from sending to arrival
// (p50, p99), the server's CPU time and resident memory, and the latency of
// history pages at the start, the middle and the end of the stored conversation.
// Figures only; nothing is judged here.
//
//   build/<dir>/bench/chat_load [--senders 10] [--listeners 200] [--messages 200]
//                               [--window 4] [--stored 1000000] [--pages 100]
//
// All clients come from one address: the bench lifts the per-address connection
// limit and sets the chat and request rates to their highest settings. The
// address's chat bucket then holds 3000 messages (refilled at 300 per second):
// keep senders x messages within it, or the limiter is what gets measured.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "hub_server.hpp"
#include "process.hpp"
#include "server_process.hpp"
#include "store/store.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// CPU seconds (user + system) a process has used so far, from /proc.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of /proc/<pid>/status in MiB (VmRSS now, VmHWM the peak).
double memoryMiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

double fileMiB(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<double>(n) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, long> flags = {{"senders", 10}, {"listeners", 200}, {"messages", 200},
                                       {"window", 4},   {"stored", 1000000}, {"pages", 100}};
  if (!parse(argc, argv, flags)) {
    std::fprintf(stderr,
                 "usage: chat_load [--senders n] [--listeners n] [--messages n] [--window n] [--stored n] "
                 "[--pages n]\n");
    return 2;
  }
  const long clients = flags["senders"] + flags["listeners"];
  vorlane::e2e::TempDir dir("chat-load");
  const int port = vorlane::e2e::FreePort();
  std::ofstream(dir.path() / "vorlane-server.toml")
      << "[server]\nmax_users = " << clients << "\n"
      << "[network]\nlisten = \"127.0.0.1:" << port << "\"\nudp_port = " << port
      << "\nlisten_ip = \"127.0.0.1\"\ninclude_loopback = true\nmax_conns_per_ip = " << clients << "\n"
      << "[limits]\nchat_per_10s = 1000\nrequests_per_sec = 1000\n";

  // The history conversation: the server chat, filled through the store before the
  // server starts, one commit per message as the server stores them.
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path db = data / "vorlane.db";
  std::uint64_t oldest = 0, newest = 0;
  double fillSeconds = 0;
  {
    auto st = vorlane::store::Store::Open(db);
    if (!st) {
      std::fprintf(stderr, "chat_load: open store: %s\n", st.error().text().c_str());
      return 1;
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto started = Clock::now();
    for (long i = 0; i < flags["stored"]; ++i) {
      vorlane::store::Message m;
      m.Conv = vorlane::store::ServerConv();
      m.FromUID = "benchbenchbenchbench00";
      m.FromNick = "bench";
      m.Text = "stored message " + std::to_string(i) + " with some words to make it an ordinary line of chat";
      m.TS = now - flags["stored"] + i;  // recent: the retention janitor keeps them
      if (auto r = (*st)->InsertMessage(vorlane::store::Ctx::Background(), m); !r) {
        std::fprintf(stderr, "chat_load: insert: %s\n", r.error().text().c_str());
        return 1;
      }
      if (oldest == 0) oldest = m.ID;
      newest = m.ID;
    }
    fillSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  }
  const double dbMiB = fileMiB(db) + fileMiB(db.string() + "-wal");

  vorlane::e2e::Background server(VORLANE_SERVER_BINARY, {}, dir.path(), "server");
  if (!server.waitErr("msg=\"vorlane-server started\"", std::chrono::seconds(120))) {
    std::fprintf(stderr, "chat_load: the server did not start:\n%s", server.err().c_str());
    return 1;
  }
  const double idleRSS = memoryMiB(server.pid(), "VmRSS");

  double cpuStart = 0, cpuEnd = 0, rssEnd = 0;
  auto run = vorlane::e2e::RunNode(
      "chat_load.mjs",
      {std::to_string(port), std::to_string(flags["senders"]), std::to_string(flags["listeners"]),
       std::to_string(flags["messages"]), std::to_string(flags["window"]), std::to_string(flags["pages"]),
       std::to_string(oldest), std::to_string(newest)},
      [&](const std::string& line) {
        if (line.rfind("START", 0) == 0) cpuStart = cpuSecondsOf(server.pid());
        if (line.rfind("END", 0) == 0) {
          cpuEnd = cpuSecondsOf(server.pid());
          rssEnd = memoryMiB(server.pid(), "VmRSS");
        }
      });
  const double peakRSS = memoryMiB(server.pid(), "VmHWM");
  server.signal(SIGTERM);
  const auto code = server.wait(std::chrono::seconds(60));
  if (run.status != 0) {
    std::fprintf(stderr, "chat_load: the load client failed:\n%s", run.output.c_str());
    return 1;
  }

  long sent = 0, deliveries = 0;
  double ms = 0, p50 = 0, p99 = 0;
  struct Page {
    long pages = 0, perPage = 0;
    double p50 = 0, p99 = 0;
  };
  std::map<std::string, Page> history;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    std::sscanf(line.c_str(), "CHAT %ld %ld %lf %lf %lf", &sent, &deliveries, &ms, &p50, &p99);
    char where[16];
    Page p;
    if (std::sscanf(line.c_str(), "HISTORY %15s %ld %lf %lf %ld", where, &p.pages, &p.p50, &p.p99, &p.perPage) == 5) {
      history[where] = p;
    }
  }

#if defined(__SANITIZE_ADDRESS__)
  std::printf("note: built with AddressSanitizer (server and bench); times are inflated\n");
#endif
  const double sec = ms / 1000.0;
  const double cpu = cpuEnd - cpuStart;
  const long stored = flags["stored"];
  std::printf("store fill      %ld messages in %.1f s: %.0f inserts per second (one commit each)\n", stored,
              fillSeconds, fillSeconds > 0 ? stored / fillSeconds : 0.0);
  std::printf("database        %.1f MiB (%.0f bytes per stored message)\n", dbMiB,
              stored > 0 ? dbMiB * (1 << 20) / stored : 0.0);
  std::printf("chat            %ld senders -> one channel of %ld listeners, %ld unanswered sends per sender\n",
              flags["senders"], flags["listeners"], flags["window"]);
  std::printf("sent            %ld messages in %.2f s: %.0f per second\n", sent, sec, sec > 0 ? sent / sec : 0.0);
  std::printf("delivered       %ld to listeners: %.0f per second\n", deliveries, sec > 0 ? deliveries / sec : 0.0);
  std::printf("send -> arrival p50 %.0f us, p99 %.0f us\n", p50, p99);
  if (deliveries > 0) {
    std::printf("server CPU      %.2f s during the chat: %.2f us per delivered message, %.0f us per sent message\n",
                cpu, cpu * 1e6 / deliveries, sent > 0 ? cpu * 1e6 / sent : 0.0);
  }
  std::printf("server RSS      %.1f MiB idle with %ld stored, %.1f MiB after the chat, %.1f MiB peak\n", idleRSS,
              stored, rssEnd, peakRSS);
  for (const char* where : {"start", "middle", "end"}) {
    const Page& p = history[where];
    std::printf("history %-7s %ld pages of up to 200 (%ld on average): p50 %.0f us, p99 %.0f us\n", where, p.pages,
                p.perPage, p.p50, p.p99);
  }
  if (code != std::optional<int>(0)) std::fprintf(stderr, "chat_load: the server exited badly:\n%s", server.err().c_str());
  return 0;
}
