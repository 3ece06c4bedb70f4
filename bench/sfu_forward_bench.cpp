// Audio forwarding throughput of the media engine's forwarding core, without
// sockets: upstream Opus-sized packets go through the whole per-sender path
// (payload checks, token buckets, flags, routes, registry) into per-receiver
// downstreams that number and tag each copy, and in-memory sinks that lay the
// packet into wire form as a local track does, optionally protecting it with
// SRTP (AES-128-GCM) as well.
//
// Prints, per scenario: forwarded packets per second (copies delivered to
// receivers), CPU microseconds per forwarded packet, and the added latency
// from a packet's arrival to its copy leaving for the wire (p50/p99, from an
// internal histogram).
//
//   sfu_forward_bench [seconds per scenario, default 2]
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sfu/forward.hpp"
#include "vorlane/rtc/rtp.hpp"
#include "vorlane/rtc/srtp.hpp"

namespace {

using namespace vorlane;
using sfu::Clock;

// Latency histogram: 1 ns resolution below 1 us, then 64 buckets per power of two.
class Histogram {
 public:
  void add(std::int64_t ns) {
    ++counts_[bucket(std::max<std::int64_t>(ns, 0))];
    ++total_;
  }
  double percentile(double p) const {
    const auto want = static_cast<std::uint64_t>(p * static_cast<double>(total_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > want) return static_cast<double>(lower(i));
    }
    return 0;
  }

 private:
  static constexpr int kSub = 64;
  static std::size_t bucket(std::int64_t ns) {
    if (ns < 1024) return static_cast<std::size_t>(ns);
    const int exp = 63 - __builtin_clzll(static_cast<unsigned long long>(ns));
    const auto sub = static_cast<std::size_t>((ns >> (exp - 6)) & (kSub - 1));
    return std::min<std::size_t>(1024 + static_cast<std::size_t>(exp - 10) * kSub + sub, kBuckets - 1);
  }
  static std::int64_t lower(std::size_t b) {
    if (b < 1024) return static_cast<std::int64_t>(b);
    const auto exp = static_cast<int>((b - 1024) / kSub) + 10;
    const auto sub = static_cast<std::int64_t>((b - 1024) % kSub);
    return (std::int64_t{1} << exp) + (sub << (exp - 6));
  }
  static constexpr std::size_t kBuckets = 1024 + 54 * kSub;
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
};

// Arrival time of the packet being forwarded (one sending thread).
Clock::time_point g_arrival;
Histogram g_latency;

rtc::SrtpKeyingMaterial material() {
  rtc::SrtpKeyingMaterial m;
  m.profile = rtc::SrtpProfile::kAeadAes128Gcm;
  m.size = rtc::SrtpKeyingMaterialLength(m.profile);
  for (std::size_t i = 0; i < m.size; ++i) m.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return m;
}

// A receiver's local track: wire form with the track's SSRC, optionally SRTP.
class BenchSink final : public sfu::AudioSink {
 public:
  BenchSink(std::uint32_t ssrc, bool srtp) : ssrc_(ssrc) {
    if (srtp) session_ = rtc::SrtpSession::FromKeyingMaterial(material(), false).value();
  }
  bool Send(const rtc::RtpPacket& packet) override {
    auto n = packet.WriteTo(buf_);
    if (!n) return false;
    buf_[8] = static_cast<std::uint8_t>(ssrc_ >> 24);
    buf_[9] = static_cast<std::uint8_t>(ssrc_ >> 16);
    buf_[10] = static_cast<std::uint8_t>(ssrc_ >> 8);
    buf_[11] = static_cast<std::uint8_t>(ssrc_);
    if (session_ && !session_->ProtectRtp(buf_, *n)) return false;
    g_latency.add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_arrival).count());
    return true;
  }

 private:
  const std::uint32_t ssrc_;
  std::unique_ptr<rtc::SrtpSession> session_;
  std::array<std::uint8_t, 1500 + rtc::kSrtpMaxTrailer> buf_{};
};

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Scenario {
  const char* name;
  int talkers;
  int listeners;
  bool srtp;
};

void run(const Scenario& s, double seconds) {
  g_latency = Histogram();
  auto registry = std::make_shared<sfu::Registry>();
  sfu::SessionMap sessions;
  std::vector<std::shared_ptr<sfu::PeerCounters>> counters;
  const auto start = Clock::now();
  // Talkers are sessions 1..T, listeners T+1..T+L; every talker is heard by every listener.
  std::vector<sfu::SessionID> listeners;
  for (int i = 0; i < s.listeners; ++i) listeners.push_back(static_cast<sfu::SessionID>(s.talkers + 1 + i));
  sfu::Routes routes{.Channel = sfu::ListenerList(std::move(listeners))};
  for (int i = 1; i <= s.talkers + s.listeners; ++i) {
    const auto id = static_cast<sfu::SessionID>(i);
    auto st = std::make_shared<sfu::SessionState>(id);
    counters.push_back(std::make_shared<sfu::PeerCounters>());
    if (i > s.talkers) {
      st->down.store(sfu::Downstream::Create(std::make_shared<BenchSink>(0x1000 + id, s.srtp), 1, counters.back(), start));
    } else {
      st->routes.store(std::make_shared<const sfu::Routes>(sfu::cleanRoutes(id, routes)));
    }
    sessions[id] = st;
  }
  registry->publish(sessions);
  std::vector<std::unique_ptr<sfu::Forwarder>> talkers;
  for (int i = 1; i <= s.talkers; ++i) {
    // The limiter is part of the path but must not drop: the bench sends far
    // faster than a real talker.
    talkers.push_back(std::make_unique<sfu::Forwarder>(sessions.at(static_cast<sfu::SessionID>(i)), registry,
                                                       sfu::UpstreamLimit{0, 0, 0, 0}, counters[i - 1],
                                                       log::Logger()));
  }

  // One 100-byte Opus frame with the upstream talk flags, as clients send it.
  std::array<std::uint8_t, 100> payload{};
  std::array<std::uint8_t, 1500> wire{};
  const std::array<std::uint8_t, 2> meta{0x02, 0};
  std::uint64_t upstream = 0;
  std::uint64_t forwarded = 0;
  const double cpu0 = cpuSeconds();
  const auto wall0 = Clock::now();
  const auto until = wall0 + std::chrono::duration<double>(seconds);
  for (std::uint16_t seq = 0;; ++seq) {
    if ((seq & 63) == 0 && Clock::now() >= until) break;
    for (auto& t : talkers) {
      rtc::RtpPacket p;
      p.payload_type = 111;
      p.sequence = seq;
      p.timestamp = seq * 960u;
      p.ssrc = 0xABCD;
      p.payload = payload;
      (void)p.SetExtension(3, meta);
      const auto n = p.WriteTo(wire).value();
      const auto view = rtc::RtpView::Parse(std::span<const std::uint8_t>(wire.data(), n)).value();
      g_arrival = Clock::now();
      t->Forward(view, 3, 111, g_arrival);
      ++upstream;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const double cpu = cpuSeconds() - cpu0;
  for (int i = s.talkers; i < s.talkers + s.listeners; ++i) forwarded += counters[i]->packetsDown.load();
  std::printf("%-34s %12.0f %12.3f %10.0f %10.0f %12llu\n", s.name, static_cast<double>(forwarded) / wall,
              cpu * 1e6 / static_cast<double>(forwarded), g_latency.percentile(0.50), g_latency.percentile(0.99),
              static_cast<unsigned long long>(upstream));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const Scenario scenarios[] = {
      {"1 talker -> 200 listeners", 1, 200, false},
      {"5 talkers -> 100 listeners", 5, 100, false},
      {"1 talker -> 200 listeners, SRTP", 1, 200, true},
      {"5 talkers -> 100 listeners, SRTP", 5, 100, true},
  };
  std::printf("%-34s %12s %12s %10s %10s %12s\n", "scenario", "fwd pkts/s", "cpu us/pkt", "p50 ns", "p99 ns",
              "upstream");
  for (const auto& s : scenarios) run(s, seconds);
  std::printf("latency: from a packet's arrival to its copy leaving for the wire (includes the copies before it)\n");
  return 0;
}
