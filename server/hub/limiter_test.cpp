// Token buckets and keyed limiter tables on a fake clock.
#include "hub/limiter.hpp"

#include <gtest/gtest.h>

namespace vorlane::hub {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint(std::chrono::seconds(1714564800));

TEST(TokenBucket, BurstThenRefillAtTheExactMoment) {
  TokenBucket b(20, 40, t0);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(allowAt(b, t0).allowed) << i;
  auto refused = allowAt(b, t0);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(retryAfterMs(refused.wait), 50);
  // A refused request cost nothing: the token is there exactly 50 ms later.
  EXPECT_FALSE(allowAt(b, t0 + 49ms).allowed);
  EXPECT_TRUE(allowAt(b, t0 + 50ms).allowed);
  EXPECT_FALSE(allowAt(b, t0 + 50ms).allowed);
}

TEST(TokenBucket, TakeOnlyWhenAvailableAndPeek) {
  TokenBucket b(0.5, 5, t0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.TakeIfAvailable(t0));
  EXPECT_FALSE(b.TakeIfAvailable(t0));
  EXPECT_DOUBLE_EQ(b.TokensAt(t0), 0);  // the failed take left it unchanged
  EXPECT_DOUBLE_EQ(b.TokensAt(t0 + 2s), 1);
  EXPECT_DOUBLE_EQ(b.TokensAt(t0 + 60s), 5);  // capped at burst
}

TEST(TokenBucket, BucketsThatCanNeverGrant) {
  TokenBucket none(1, 0, t0);
  auto a = allowAt(none, t0);
  EXPECT_FALSE(a.allowed);
  EXPECT_EQ(a.wait, Duration(1s));
}

TEST(TokenBucket, AllowAllChargesEveryBucketOrNone) {
  TokenBucket relogins(0.5, 20, t0);
  TokenBucket reloginIP(4, 32, t0);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(allowAt(reloginIP, t0).allowed);
  TokenBucket* both[] = {&relogins, &reloginIP};
  auto a = allowAll(t0, both);
  EXPECT_FALSE(a.allowed);
  EXPECT_EQ(a.wait, Duration(250ms));
  EXPECT_DOUBLE_EQ(relogins.TokensAt(t0), 20);  // nothing taken from the full one
  auto b = allowAll(t0 + 250ms, both);
  EXPECT_TRUE(b.allowed);
  EXPECT_DOUBLE_EQ(relogins.TokensAt(t0 + 250ms), 19);
}

TEST(TokenBucket, RetryHintIsAtLeastOneMillisecond) {
  EXPECT_EQ(retryAfterMs(Duration(300us)), 1);
  EXPECT_EQ(retryAfterMs(Duration(0)), 1);
  EXPECT_EQ(retryAfterMs(Duration(1999999us)), 1999);
}

TEST(KeyedLimiter, KeysShareNothingAndSameKeySharesTheBucket) {
  KeyedLimiter lim(1, 1, 16);
  EXPECT_TRUE(allowAt(*lim.Get("a", t0), t0).allowed);
  EXPECT_FALSE(allowAt(*lim.Get("a", t0), t0).allowed);
  EXPECT_TRUE(allowAt(*lim.Get("b", t0), t0).allowed);
}

TEST(KeyedLimiter, FullTableEvictsRefilledKeysFirstThenTheOldestQuarter) {
  KeyedLimiter lim(1, 5, 4);
  for (const char* k : {"a", "b"}) lim.Get(k, t0)->TakeIfAvailable(t0);
  for (const char* k : {"c", "d"}) lim.Get(k, t0 + 10s)->TakeIfAvailable(t0 + 10s);
  // At 10.5 s a and b have refilled, c and d have not.
  auto e = lim.Get("e", t0 + 10500ms);
  EXPECT_EQ(lim.Size(), 3u);
  EXPECT_LT(lim.Get("c", t0 + 10500ms)->TokensAt(t0 + 10500ms), 5);  // kept its state
  EXPECT_LT(lim.Get("d", t0 + 10500ms)->TokensAt(t0 + 10500ms), 5);

  // Full of busy keys: the least recently used quarter plus one goes.
  KeyedLimiter busy(0.001, 5, 8);
  for (int i = 0; i < 8; ++i) {
    busy.Get("k" + std::to_string(i), t0 + std::chrono::seconds(i))->TakeIfAvailable(t0);
  }
  busy.Get("new", t0 + 9s);
  EXPECT_EQ(busy.Size(), 6u);  // 8 - (8/4 + 1) + 1
  // k0..k2 were the oldest: they come back full.
  EXPECT_DOUBLE_EQ(busy.Get("k0", t0 + 9s)->TokensAt(t0 + 9s), 5);
}

}  // namespace
}  // namespace vorlane::hub
