// The direct forwarding path allocates nothing per packet. A binary of its own,
// because it counts every allocation of the process through operator new.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include <gtest/gtest.h>

#include "sfu/forward.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
// Reached through pointers, so that the compiler pairs our operators with
// each other rather than with malloc and free.
void* (*volatile rawAlloc)(std::size_t) = std::malloc;
void (*volatile rawFree)(void*) = std::free;
}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = rawAlloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { rawFree(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace vorlane::sfu {
namespace {

using namespace std::chrono_literals;

// Lays each packet into wire form, as a local track does, without allocating.
class WireSink final : public AudioSink {
 public:
  bool Send(const rtc::RtpPacket& packet) override {
    if (!packet.WriteTo(buf_)) return false;
    ++sent;
    return true;
  }
  std::size_t sent = 0;

 private:
  std::array<std::uint8_t, 1600> buf_{};
};

TEST(ForwardAllocations, NoneOnTheDirectPath) {
  auto registry = std::make_shared<Registry>();
  SessionMap sessions;
  std::vector<std::shared_ptr<WireSink>> sinks;
  for (SessionID id = 1; id <= 4; ++id) {
    auto s = std::make_shared<SessionState>(id);
    auto sink = std::make_shared<WireSink>();
    sinks.push_back(sink);
    s->down.store(Downstream::Create(sink, 5, std::make_shared<PeerCounters>(), Clock::now()));
    sessions[id] = s;
  }
  Routes routes;
  routes.Channel = {2, 3};
  routes.Whisper[1] = {4};
  routes.Echo = true;
  sessions[1]->routes.store(std::make_shared<const Routes>(cleanRoutes(1, routes)));
  registry->publish(sessions);
  Forwarder fwd(sessions[1], registry, UpstreamLimit{}, std::make_shared<PeerCounters>(), log::Logger());

  std::array<std::uint8_t, 120> payload{};
  std::array<std::uint8_t, 1500> wire{};
  auto packet = [&](std::uint16_t seq, std::uint8_t flags) {
    rtc::RtpPacket p;
    p.payload_type = 111;
    p.sequence = seq;
    p.payload = payload;
    const std::array<std::uint8_t, 2> meta{flags, 1};
    (void)p.SetExtension(3, meta);
    const auto n = p.WriteTo(wire).value();
    return rtc::RtpView::Parse(std::span<const std::uint8_t>(wire.data(), n)).value();
  };
  // The counter sees allocations at all.
  counting = true;
  auto probe = std::make_unique<int>(1);
  counting = false;
  ASSERT_EQ(allocations.exchange(0), 1u);
  probe.reset();

  const auto start = Clock::now();
  counting = true;
  for (std::uint16_t i = 0; i < 150; ++i) {
    // Ordinary voice with its echo, and whispers, 20 ms apart.
    fwd.Forward(packet(i, i % 3 == 0 ? 0x03 : 0x02), 3, 111, start + i * 20ms);
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_EQ(sinks[0]->sent, 100u);  // echo copies
  EXPECT_EQ(sinks[1]->sent, 100u);
  EXPECT_EQ(sinks[3]->sent, 50u);   // whispers
}

}  // namespace
}  // namespace vorlane::sfu
