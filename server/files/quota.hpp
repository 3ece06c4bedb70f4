// Daily upload quotas. A user may upload so many bytes per 24 hours, counted from the
// stored files themselves plus the allowances of the user's uploads still in flight;
// an address (IPv4 address or IPv6 /64) four times that, counted here in memory.
// Before an upload reads its body it reserves an allowance against both, so parallel
// uploads cannot together pass either quota; when it ends, however it ends, the
// reservation is settled with what was really stored, so a failed or abandoned upload
// costs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "files/clock.hpp"
#include "files/replies.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::files {

inline constexpr std::chrono::hours kQuotaWindow{24};
inline constexpr std::int64_t kMinDefaultQuota = 524288000;  // 500 MiB

// The larger of twice the largest file and 500 MiB.
std::int64_t DefaultQuota(std::int64_t maxBytes);

struct QuotaRefusal {
  Reply reply;                // the answer to the client (429)
  std::optional<Error> cause; // set when the quota could not be checked; for the log
};

class Quota;

// An allowance taken from the quotas. Settle it with the bytes stored; one that is
// destroyed unsettled gives its whole allowance back.
class Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation();

  // Bytes this upload may store.
  std::int64_t Allowance() const { return allowance_; }
  // Whether the quota, rather than the largest file size, set the allowance: decides
  // how an upload beyond it is refused.
  bool Limited() const { return limited_; }

  // Records what was stored (0 when nothing was). Later calls do nothing.
  void Settle(std::int64_t stored);

 private:
  friend class Quota;
  Reservation(Quota* quota, std::string uid, std::string addr, std::int64_t allowance, bool limited)
      : quota_(quota), uid_(std::move(uid)), addr_(std::move(addr)), allowance_(allowance), limited_(limited) {}

  Quota* quota_;  // null when quotas are off or already settled
  std::string uid_;
  std::string addr_;
  std::int64_t allowance_;
  bool limited_;
};

class Quota {
 public:
  // The bytes uid stored since a time, from the files table.
  using UsedSince = std::function<Result<std::int64_t>(std::string_view uid, TimePoint since)>;

  // quota: bytes per user per window; 0 means DefaultQuota(maxBytes), negative means
  // no quotas at all. The per-address quota is four times the per-user one.
  Quota(std::int64_t maxBytes, std::int64_t quota);
  Quota(const Quota&) = delete;
  Quota& operator=(const Quota&) = delete;

  std::int64_t PerUser() const { return quota_; }
  std::int64_t PerAddress() const { return addrQuota_; }

  // Reserves room for one upload by uid from address key addr. usedSince is asked
  // before the lock is taken, and not at all when quotas are off. The Quota must
  // outlive the reservation.
  std::expected<Reservation, QuotaRefusal> Reserve(std::string_view uid, std::string_view addr,
                                                   TimePoint now, const UsedSince& usedSince);

  // Forgets address windows that began a full window ago or earlier.
  void Prune(TimePoint now);

  // Bytes reserved or stored from addr in its current window (0 without one).
  std::int64_t AddressBytes(std::string_view addr) const;
  // Bytes reserved by uploads of uid still in flight.
  std::int64_t InFlightBytes(std::string_view uid) const;

 private:
  friend class Reservation;
  struct Usage {
    TimePoint start;
    std::int64_t bytes = 0;
  };
  void settle(const std::string& uid, const std::string& addr, std::int64_t reserved, std::int64_t stored);

  const std::int64_t maxBytes_;
  const std::int64_t quota_;
  const std::int64_t addrQuota_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Usage> byAddr_;
  // Per user: allowances of uploads not yet settled. Their rows do not exist yet, so
  // the files table cannot count them. An entry goes when it drops to zero.
  std::unordered_map<std::string, std::int64_t> inFlight_;
};

}  // namespace vorlane::files
