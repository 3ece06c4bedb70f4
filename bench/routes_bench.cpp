// Cost of the hub's voice routing under many sessions in one channel: the time of
// one recomputation of everybody's routes (hub lock held) after a join, a leave
// and a mute toggle, and how many sessions got new routes. The engine is a
// double that does what the real one does with routes (clean them and publish
// an immutable copy), so the figures cover the hub and the engine side of the
// call. Sessions are put into the hub directly; no connection is served.
// Figures only; nothing is judged here.
//
//   build/<dir>/bench/routes_bench [--sessions 1000] [--rounds 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/testutil.hpp"
#include "sfu/forward.hpp"

namespace {

using namespace vorlane;
using Clock = std::chrono::steady_clock;

// Publishes what SetRoutes is given the way the engine does; counts the calls.
class PublishingEngine final : public sfu::testing::RecordingEngine {
 public:
  void SetRoutes(sfu::SessionID sid, const sfu::Routes& routes) override {
    ++calls;
    published[sid] = std::make_shared<const sfu::Routes>(sfu::cleanRoutes(sid, routes));
  }
  std::size_t calls = 0;
  std::map<sfu::SessionID, std::shared_ptr<const sfu::Routes>> published;
};

struct Flags {
  int sessions = 1000;
  int rounds = 200;
};

bool parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int* target = arg == "--sessions" ? &f.sessions : arg == "--rounds" ? &f.rounds : nullptr;
    if (target == nullptr || i + 1 >= argc) return false;
    *target = std::atoi(argv[++i]);
    if (*target < 1) return false;
  }
  return true;
}

struct Figure {
  std::vector<double> micros;
  std::size_t calls = 0;
};

void print(const char* what, Figure f, int rounds) {
  std::sort(f.micros.begin(), f.micros.end());
  const auto at = [&](double q) { return f.micros[static_cast<std::size_t>(q * (f.micros.size() - 1))]; };
  std::printf("  %-28s median %9.1f us  p90 %9.1f us  SetRoutes calls %7.1f\n", what, at(0.5), at(0.9),
              static_cast<double>(f.calls) / rounds);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parse(argc, argv, flags)) {
    std::fprintf(stderr, "usage: routes_bench [--sessions n] [--rounds n]\n");
    return 2;
  }
  auto engine = std::make_unique<PublishingEngine>();
  hub::testing::Env env([&](hub::Options& o) { o.Engine = engine.get(); });
  hub::Core& core = env.core();
  std::lock_guard lock(core.mu_);
  const std::uint64_t lobby = core.channels_.begin()->first;

  std::vector<std::shared_ptr<hub::Session>> pool;
  const auto session = [&](std::uint32_t id) {
    auto conn = std::make_shared<hub::testing::FakeConn>(env.ioc);
    auto s = std::make_shared<hub::Session>(conn, "127.0.0.1", "127.0.0.1", 512, log::Logger());
    s->id = id;
    s->registered = true;
    s->user.Channel = lobby;
    pool.push_back(s);
    return s;
  };
  for (int i = 1; i <= flags.sessions; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    core.sessions_[id] = session(id);
  }
  core.recomputeRoutesLocked();
  const auto joiner = session(static_cast<std::uint32_t>(flags.sessions + 1));
  const auto talker = core.sessions_.begin()->second;

  const auto timed = [&](Figure& f, auto&& change) {
    change();
    engine->calls = 0;
    const auto start = Clock::now();
    core.recomputeRoutesLocked();
    f.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    f.calls += engine->calls;
  };
  Figure join, leave, mute, unmute, nothing;
  for (int r = 0; r < flags.rounds; ++r) {
    timed(join, [&] { core.sessions_[joiner->id] = joiner; });
    timed(leave, [&] {
      core.sessions_.erase(joiner->id);
      core.published_.erase(joiner->id);
      core.deafPublished_.erase(joiner->id);
    });
    timed(mute, [&] { talker->user.Muted = true; });
    timed(unmute, [&] { talker->user.Muted = false; });
    timed(nothing, [] {});
  }
  std::printf("routes_bench: %d sessions in one channel, %d rounds; one recomputation after\n", flags.sessions,
              flags.rounds);
  print("a join", join, flags.rounds);
  print("a leave", leave, flags.rounds);
  print("a mute", mute, flags.rounds);
  print("an unmute", unmute, flags.rounds);
  print("no change", nothing, flags.rounds);
  core.sessions_.clear();
  return 0;
}
