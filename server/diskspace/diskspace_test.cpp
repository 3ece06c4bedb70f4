#include "diskspace/diskspace.hpp"

#include <gtest/gtest.h>

namespace vorlane::diskspace {
namespace {
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1 << 30;

// A platform query that answers what the test says and counts how often it is asked.
struct FakeQuery {
  explicit FakeQuery(std::optional<std::uint64_t> a) : answer(a) {}
  std::optional<std::uint64_t> answer;
  int calls = 0;
  std::filesystem::path lastDir;
  Guard::Query fn() {
    return [this](const std::filesystem::path& dir) {
      ++calls;
      lastDir = dir;
      return answer;
    };
  }
};

const TimePoint kStart = TimePoint{} + 1000h;

TEST(GuardTest, CachesForTenSecondsAndCountsConsumption) {
  FakeQuery q(10 * kGiB);
  Guard g("/data", kGiB, q.fn());

  EXPECT_EQ(g.Available(kStart).bytes, 10 * kGiB);
  EXPECT_EQ(q.calls, 1);
  EXPECT_EQ(q.lastDir, "/data");

  q.answer = 3 * kGiB;  // the volume changed, but the cache still answers
  g.Consumed(5 * kMiB);
  Space s = g.Available(kStart + 9999ms);
  EXPECT_EQ(q.calls, 1);
  EXPECT_TRUE(s.known);
  EXPECT_EQ(s.bytes, 10 * kGiB - 5 * kMiB);

  s = g.Available(kStart + 10s);  // the interval is over: asked again
  EXPECT_EQ(q.calls, 2);
  EXPECT_EQ(s.bytes, 3 * kGiB);
}

TEST(GuardTest, WritesInFlightSetSpaceAsideUntilReleased) {
  FakeQuery q(kGiB + 100 * kMiB);
  Guard g("/data", kGiB, q.fn());
  // Each upload may write up to 40 MiB: two fit above the reserve, a third does not.
  auto a = g.Reserve(kStart, 40 * kMiB);
  auto b = g.Reserve(kStart, 40 * kMiB);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(g.Available(kStart).bytes, kGiB + 20 * kMiB);
  EXPECT_FALSE(g.Reserve(kStart, 40 * kMiB));
  EXPECT_FALSE(g.Low(kStart));

  a->Release(10 * kMiB);  // stored 10 MiB: that much is gone, the rest is free again
  a->Release(10 * kMiB);  // a second release changes nothing
  EXPECT_EQ(g.Available(kStart).bytes, kGiB + 50 * kMiB);
  { auto dropped = std::move(*b); }  // destroyed unreleased: wrote nothing
  EXPECT_EQ(g.Available(kStart).bytes, kGiB + 90 * kMiB);
  EXPECT_TRUE(g.Reserve(kStart, 90 * kMiB));
  EXPECT_EQ(q.calls, 1);

  // The reserve must survive the whole write; unknown space counts as enough.
  struct Case {
    std::optional<std::uint64_t> free;
    bool granted;
  } cases[] = {
      {std::nullopt, true},
      {kGiB + 25 * kMiB, true},
      {kGiB + 25 * kMiB - 1, false},
      {kGiB, false},
      {kGiB - 1, false},
  };
  for (const auto& c : cases) {
    FakeQuery fq(c.free);
    Guard fresh("/data", kGiB, fq.fn());
    EXPECT_EQ(fresh.Reserve(kStart, 25 * kMiB).has_value(), c.granted) << c.free.value_or(0);
  }
}

TEST(GuardTest, ClockGoingBackAsksAgain) {
  FakeQuery q(kGiB);
  Guard g("/data", kGiB, q.fn());
  g.Available(kStart);
  g.Available(kStart - 1s);
  EXPECT_EQ(q.calls, 2);
  g.Available(kStart);  // the last query was at start - 1s, so this is within the interval
  EXPECT_EQ(q.calls, 2);
}

TEST(GuardTest, ConsumedNeverGoesBelowZeroAndIsIgnoredWhenUnknown) {
  FakeQuery q(4 * kMiB);
  Guard g("/data", kGiB, q.fn());
  g.Available(kStart);
  g.Consumed(5 * kMiB);
  EXPECT_EQ(g.Available(kStart + 1s).bytes, 0u);

  q.answer = std::nullopt;
  g.Available(kStart + 20s);
  g.Consumed(1);
  EXPECT_EQ(g.Available(kStart + 21s).bytes, 0u);
  EXPECT_FALSE(g.Available(kStart + 21s).known);
}

TEST(GuardTest, LowOnlyWhenKnownAndBelowReserve) {
  struct Case {
    std::optional<std::uint64_t> free;
    bool low;
  } cases[] = {
      {std::nullopt, false},  // a failed query counts as enough space
      {0, true},
      {kGiB - 1, true},
      {kGiB, false},
      {100 * kGiB, false},
  };
  for (const auto& c : cases) {
    FakeQuery q(c.free);
    Guard g("/data", kGiB, q.fn());
    EXPECT_EQ(g.Low(kStart), c.low) << (c.free ? *c.free : -1);
    EXPECT_EQ(g.Available(kStart).known, c.free.has_value());
  }
}

TEST(GuardTest, FailedQueryIsRetriedAfterTheInterval) {
  FakeQuery q(std::nullopt);
  Guard g("/data", kGiB, q.fn());
  EXPECT_FALSE(g.Available(kStart).known);
  q.answer = 2 * kGiB;
  EXPECT_FALSE(g.Available(kStart + 5s).known);
  EXPECT_EQ(q.calls, 1);
  EXPECT_EQ(g.Available(kStart + 10s).bytes, 2 * kGiB);
}

TEST(GuardTest, AbsentGuardKnowsNothing) {
  EXPECT_FALSE(Available(nullptr, kStart).known);
  EXPECT_EQ(Available(nullptr, kStart).bytes, 0u);
  EXPECT_FALSE(Low(nullptr, kStart));
  Consumed(nullptr, 1);  // ignored
}

TEST(FreeTest, AsksTheRealFileSystem) {
  auto free = Free(std::filesystem::temp_directory_path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(Free("/no/such/directory/for/vorlane").has_value());
}

}  // namespace
}  // namespace vorlane::diskspace
