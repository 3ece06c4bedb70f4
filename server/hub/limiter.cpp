/*
 * Implements token buckets and the table that keeps one per key. Each bucket is settled lazily: a
 * public call locks it, adds the refill since the last call, then reads or changes the balance. A
 * check over several buckets reserves a token in each and hands them back if there is any wait, so
 * a refusal leaves the balances as they were. The table hands out shared pointers, so an evicted
 * bucket stays valid for a caller still holding it.
 */
#include "hub/limiter.hpp"

#include <algorithm>
#include <vector>

namespace vorlane::hub {

TokenBucket::TokenBucket(double rate, double burst, TimePoint now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

void TokenBucket::advanceLocked(TimePoint now) {
  if (now <= last_) return;  // a clock that steps back refills nothing
  if (rate_ > 0) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  }
  last_ = now;
}

std::optional<Duration> TokenBucket::Reserve(TimePoint now) {
  std::lock_guard lock(mu_);
  advanceLocked(now);
  if (burst_ < 1) return std::nullopt;
  if (tokens_ < 1 && rate_ <= 0) return std::nullopt;
  // The balance may go into debt, and the debt gives the wait: at 20 tokens per second an empty
  // bucket goes to -1, so the wait is 1 / 20 s = 50 ms.
  tokens_ -= 1;
  if (tokens_ >= 0) return Duration{0};
  const double seconds = -tokens_ / rate_;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

void TokenBucket::GiveBack(TimePoint now) {
  std::lock_guard lock(mu_);
  advanceLocked(now);
  tokens_ = std::min(burst_, tokens_ + 1);
}

bool TokenBucket::TakeIfAvailable(TimePoint now) {
  std::lock_guard lock(mu_);
  advanceLocked(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

double TokenBucket::TokensAt(TimePoint now) {
  std::lock_guard lock(mu_);
  advanceLocked(now);
  return tokens_;
}

Allowance allowAt(TokenBucket& bucket, TimePoint now) {
  TokenBucket* one[] = {&bucket};
  return allowAll(now, one);
}

Allowance allowAll(TimePoint now, std::span<TokenBucket* const> buckets) {
  Duration longest{0};
  std::vector<TokenBucket*> reserved;
  reserved.reserve(buckets.size());
  for (TokenBucket* b : buckets) {
    auto wait = b->Reserve(now);
    if (!wait) {
      // This bucket took nothing, so it stays out of the list of tokens to give back. The loop
      // goes on, as a later bucket may need a longer wait.
      longest = std::max<Duration>(longest, std::chrono::seconds(1));
      continue;
    }
    reserved.push_back(b);
    longest = std::max(longest, *wait);
  }
  if (longest == Duration{0}) return {Duration{0}, true};
  for (TokenBucket* b : reserved) b->GiveBack(now);
  return {longest, false};
}

std::int64_t retryAfterMs(Duration wait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  return std::max<std::int64_t>(ms, 1);
}

KeyedLimiter::KeyedLimiter(double rate, double burst, std::size_t max)
    : rate_(rate), burst_(burst), max_(std::max<std::size_t>(max, 1)) {}

std::size_t KeyedLimiter::Size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

std::shared_ptr<TokenBucket> KeyedLimiter::Get(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  if (auto it = m_.find(std::string(key)); it != m_.end()) {
    it->second.used = now;
    return it->second.bucket;
  }
  if (m_.size() >= max_) evictLocked(now);
  auto bucket = std::make_shared<TokenBucket>(rate_, burst_, now);
  m_.emplace(std::string(key), Entry{bucket, now});
  return bucket;
}

void KeyedLimiter::evictLocked(TimePoint now) {
  // TokensAt locks the bucket while the table lock is held, so the lock order is table first, then
  // bucket.
  std::erase_if(m_, [&](auto& kv) { return kv.second.bucket->TokensAt(now) >= burst_; });
  if (m_.size() < max_) return;
  std::vector<std::pair<TimePoint, std::string>> byUse;
  byUse.reserve(m_.size());
  for (const auto& [key, e] : m_) byUse.emplace_back(e.used, key);
  std::sort(byUse.begin(), byUse.end());
  // The extra one makes sure something goes even from a table of fewer than four keys: 8 keys lose
  // 8 / 4 + 1 = 3, and 3 keys lose 1.
  const std::size_t drop = byUse.size() / 4 + 1;
  for (std::size_t i = 0; i < drop && i < byUse.size(); ++i) m_.erase(byUse[i].second);
}

}  // namespace vorlane::hub
