/*
 * Drives the limiter with made-up times, so windows and key ages are exact and no test has to
 * wait.
 */
#include "loglimit/loglimit.hpp"

#include <gtest/gtest.h>

namespace vorlane::loglimit {
namespace {
using namespace std::chrono_literals;

const Clock::time_point t0{1000h};

TEST(LogLimiter, BurstOverAllKeysThenReportOnNextWindow) {
  Limiter l(60s, 60s, 20, 4096);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(l.Allow("k" + std::to_string(i), t0 + 1s).allow) << i;
  EXPECT_FALSE(l.Allow("k20", t0 + 2s).allow);
  // The first call, at 1s, opened the window, so 61s is exactly its end.
  const Decision next = l.Allow("k21", t0 + 61s);
  EXPECT_TRUE(next.allow);
  EXPECT_EQ(next.droppedInPreviousWindow, 1);
  EXPECT_EQ(l.Allow("k22", t0 + 62s).droppedInPreviousWindow, 0) << "reported once";
}

TEST(LogLimiter, SameKeyWithinPerKeyIsRefusedWithoutCounting) {
  Limiter l(10s, 60s, 60, 4096);
  EXPECT_TRUE(l.Allow("a", t0).allow);
  EXPECT_FALSE(l.Allow("a", t0 + 9s).allow);
  // The refusal at 9s did not restart the ten seconds.
  EXPECT_TRUE(l.Allow("a", t0 + 10s).allow);
  EXPECT_EQ(l.Allow("b", t0 + 60s).droppedInPreviousWindow, 0);
}

TEST(LogLimiter, KeyTableIsBoundedAndForgetsStaleKeys) {
  Limiter l(10s, 60s, 100, 2);
  EXPECT_TRUE(l.Allow("a", t0).allow);
  EXPECT_TRUE(l.Allow("b", t0 + 1s).allow);
  EXPECT_FALSE(l.Allow("c", t0 + 2s).allow) << "table full of fresh keys";
  // Now "a" is 10s old and "b" only 9s, so one place comes free.
  EXPECT_TRUE(l.Allow("c", t0 + 10s).allow) << "a is stale by now and is forgotten";
  // The one drop is "c" at 2s.
  EXPECT_EQ(l.Allow("d", t0 + 70s).droppedInPreviousWindow, 1);
}

}  // namespace
}  // namespace vorlane::loglimit
