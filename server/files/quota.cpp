/*
 * Keeps two running counts under one mutex: bytes per address in the current window, and bytes in
 * flight per user. Reserve adds the full allowance to both; settling takes it off both and puts
 * the stored bytes back on the address only, because the user's are then counted by usedSince. A
 * Reservation points to its Quota and is settled at most once, by Settle, by being overwritten or
 * by its destructor.
 */
#include "files/quota.hpp"

#include <algorithm>
#include <limits>

namespace vorlane::files {
namespace {

// Multiplication that stops at the largest value instead of overflowing; the sizes
// come from configuration.
std::int64_t timesSaturated(std::int64_t v, std::int64_t k) {
  // Dividing first avoids the overflow; k must be positive.
  if (v > std::numeric_limits<std::int64_t>::max() / k) return std::numeric_limits<std::int64_t>::max();
  return v * k;
}

}  // namespace

std::int64_t DefaultQuota(std::int64_t maxBytes) {
  return std::max(timesSaturated(maxBytes, 2), kMinDefaultQuota);
}

// Nulls the source's pointer, so its destructor settles nothing and the allowance is given back
// once.
Reservation::Reservation(Reservation&& other) noexcept
    : quota_(std::exchange(other.quota_, nullptr)),
      uid_(std::move(other.uid_)),
      addr_(std::move(other.addr_)),
      allowance_(other.allowance_),
      limited_(other.limited_) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // Gives back the allowance held so far, while uid_ and addr_ still name its owner.
    Settle(0);
    quota_ = std::exchange(other.quota_, nullptr);
    uid_ = std::move(other.uid_);
    addr_ = std::move(other.addr_);
    allowance_ = other.allowance_;
    limited_ = other.limited_;
  }
  return *this;
}

Reservation::~Reservation() { Settle(0); }

void Reservation::Settle(std::int64_t stored) {
  if (Quota* q = std::exchange(quota_, nullptr)) q->settle(uid_, addr_, allowance_, stored);
}

Quota::Quota(std::int64_t maxBytes, std::int64_t quota)
    : maxBytes_(maxBytes),
      quota_(quota == 0 ? DefaultQuota(maxBytes) : quota),
      addrQuota_(quota_ < 0 ? quota_ : timesSaturated(quota_, 4)) {}

std::expected<Reservation, QuotaRefusal> Quota::Reserve(std::string_view uid, std::string_view addr,
                                                        TimePoint now, const UsedSince& usedSince) {
  if (quota_ < 0) return Reservation(nullptr, std::string(uid), std::string(addr), maxBytes_, false);

  auto used = usedSince(uid, now - kQuotaWindow);
  if (!used) return std::unexpected(QuotaRefusal{reply::kQuotaUnavailable, used.error()});

  std::lock_guard lock(mu_);
  auto [it, fresh] = byAddr_.try_emplace(std::string(addr), Usage{now, 0});
  Usage& u = it->second;
  // A window exactly 24 hours old already counts as over.
  if (!fresh && now - u.start >= kQuotaWindow) u = Usage{now, 0};
  const auto flying = inFlight_.find(std::string(uid));
  const std::int64_t userBytes = std::max<std::int64_t>(*used, 0) + (flying == inFlight_.end() ? 0 : flying->second);
  // With a user quota of 60 MiB, 5 stored and 50 in flight leave 5, less than a maxBytes_ of 25
  // MiB, so limited is true.
  const std::int64_t room = std::min(addrQuota_ - u.bytes, quota_ - userBytes);
  if (room < 1) return std::unexpected(QuotaRefusal{reply::kQuotaExceeded, std::nullopt});
  const bool limited = room < maxBytes_;
  const std::int64_t allowance = std::min(room, maxBytes_);
  u.bytes += allowance;
  inFlight_[std::string(uid)] += allowance;
  return Reservation(this, std::string(uid), std::string(addr), allowance, limited);
}

void Quota::settle(const std::string& uid, const std::string& addr, std::int64_t reserved, std::int64_t stored) {
  std::lock_guard lock(mu_);
  // What was stored has its row by now and counts through the files table.
  if (auto it = inFlight_.find(uid); it != inFlight_.end() && (it->second -= reserved) <= 0) inFlight_.erase(it);
  // A window dropped in the meantime took the reservation with it.
  if (auto it = byAddr_.find(addr); it != byAddr_.end()) {
    // Reserving 25 MiB and storing 3 leaves 25 - 25 + 3 = 3. The clamp matters when the window has
    // restarted since and its count lacks this reservation.
    it->second.bytes = std::max<std::int64_t>(0, it->second.bytes - reserved + stored);
  }
}

void Quota::Prune(TimePoint now) {
  std::lock_guard lock(mu_);
  // Same bound as in Reserve, which would restart such a window anyway.
  std::erase_if(byAddr_, [&](const auto& kv) { return now - kv.second.start >= kQuotaWindow; });
}

std::int64_t Quota::InFlightBytes(std::string_view uid) const {
  std::lock_guard lock(mu_);
  const auto it = inFlight_.find(std::string(uid));
  return it == inFlight_.end() ? 0 : it->second;
}

std::int64_t Quota::AddressBytes(std::string_view addr) const {
  std::lock_guard lock(mu_);
  const auto it = byAddr_.find(std::string(addr));
  return it == byAddr_.end() ? 0 : it->second.bytes;
}

}  // namespace vorlane::files
