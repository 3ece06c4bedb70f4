/*
 * Decides under one mutex whether a key may log now, checking window, key age, burst and table
 * room in that order.
 */
#include "loglimit/loglimit.hpp"

namespace vorlane::loglimit {

Limiter::Limiter(Clock::duration perKey, Clock::duration window, int burst, size_t maxKeys)
    : perKey_(perKey), window_(window), burst_(burst), maxKeys_(maxKeys) {}

Decision Limiter::Allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  int64_t report = 0;
  if (!started_ || now - start_ >= window_) {
    report = dropped_;
    started_ = true;
    start_ = now;
    count_ = 0;
    dropped_ = 0;
  }
  const std::string k(key);
  // A refused repeat leaves the stored time alone, so a key that keeps coming is not locked out
  // for good.
  if (auto it = last_.find(k); it != last_.end() && now - it->second < perKey_) {
    return {false, report};  // a repeat of the same key is not counted as dropped
  }
  if (count_ >= burst_) {
    ++dropped_;
    return {false, report};
  }
  if (last_.size() >= maxKeys_) {
    // Stale keys are swept only when the table is full.
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= perKey_; });
    if (last_.size() >= maxKeys_) {
      ++dropped_;
      return {false, report};
    }
  }
  last_[k] = now;
  ++count_;
  return {true, report};
}

}  // namespace vorlane::loglimit
