// Keyed token buckets: the hub's rate limits. A bucket holds up to `burst` tokens
// (a fractional number) and refills continuously at `rate` tokens per second. A
// reservation may drive the balance below zero; the reserved token becomes
// available at the exact moment the refill brings the balance back to zero.
// Everything takes the time as an argument, so tests drive it with a fake clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorlane::hub {

// Rate limits, time-outs and timers run on the monotonic clock: a wall clock
// stepped back (time sync, a resumed virtual machine) must not freeze every bucket
// until it catches up. The wall clock is only for times sent on the wire or stored.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

class TokenBucket {
 public:
  TokenBucket(double rate, double burst, TimePoint now);

  // Takes one token at `now` whatever the wait; gives the wait until the token is
  // available (zero when it was there), or nothing when the bucket can never grant
  // one (burst below 1, or no refill and no token left). Nothing is taken then.
  std::optional<Duration> Reserve(TimePoint now);
  // Gives one reserved token back at `now` (the balance is capped at burst).
  void GiveBack(TimePoint now);
  // Takes one token only when one is available now.
  bool TakeIfAvailable(TimePoint now);
  // The balance at `now`, without taking anything.
  double TokensAt(TimePoint now);

  double Burst() const { return burst_; }

 private:
  void advanceLocked(TimePoint now);

  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  TimePoint last_;
};

// The answer of a rate check: allowed, or refused with the time to wait.
struct Allowance {
  Duration wait{0};
  bool allowed = false;
};

// One token from the bucket when it is available now; a refused request costs
// nothing. A bucket that can never grant answers a wait of one second.
Allowance allowAt(TokenBucket& bucket, TimePoint now);

// One token from every bucket, all or none: the wait is the largest among them.
Allowance allowAll(TimePoint now, std::span<TokenBucket* const> buckets);

// A wait in whole milliseconds, at least 1 (the retry hint of "rate_limited").
std::int64_t retryAfterMs(Duration wait);

// One bucket per key (user id, address key or channel id), at most `max` keys.
// When the table is full a new key first evicts the keys whose buckets have
// refilled completely (they are no different from new ones), then, if still full,
// the least recently used quarter.
class KeyedLimiter {
 public:
  KeyedLimiter(double rate, double burst, std::size_t max = 4096);

  std::shared_ptr<TokenBucket> Get(std::string_view key, TimePoint now);

  double Rate() const { return rate_; }
  double Burst() const { return burst_; }
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<TokenBucket> bucket;
    TimePoint used;
  };
  void evictLocked(TimePoint now);

  const double rate_;
  const double burst_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> m_;
};

}  // namespace vorlane::hub
