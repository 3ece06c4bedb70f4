// Free space of the data directory, asked of the operating system at most once per
// ten seconds, so that uploads and chat messages can be refused before the disk fills
// up without paying for a file-system query on every message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vorlane::diskspace {

using TimePoint = std::chrono::system_clock::time_point;

// Bytes free on the volume holding dir, as available to this process's own account
// (blocks reserved for the superuser and per-user quotas are not counted as free).
// Empty when the system cannot tell.
std::optional<std::uint64_t> Free(const std::filesystem::path& dir);

// The reserve the server keeps free in its data directory: uploads that could eat
// into it and chat from unknown users are refused.
inline constexpr std::uint64_t kDefaultMinFree = 1ull << 30;  // 1 GiB

// How long an answer of the platform query is reused.
inline constexpr std::chrono::seconds kCacheInterval{10};

struct Space {
  std::uint64_t bytes = 0;
  bool known = false;  // false: the query failed; callers then treat space as enough
};

class Guard;

// Space set aside for a write in flight (an upload whose size is not known yet).
// While it is held the guard counts it as used, so that parallel writes cannot
// together eat into the reserve. Release it with what was really written; one that
// is destroyed unreleased gives everything back.
class Reservation {
 public:
  Reservation(Reservation&& other) noexcept
      : guard_(std::exchange(other.guard_, nullptr)), bytes_(other.bytes_) {}
  Reservation& operator=(Reservation&& other) noexcept {
    if (this != &other) {
      Release(0);
      guard_ = std::exchange(other.guard_, nullptr);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~Reservation() { Release(0); }

  // Gives the reservation back and counts written bytes as consumed. Later calls do
  // nothing.
  void Release(std::uint64_t written);

 private:
  friend class Guard;
  Reservation(Guard* guard, std::uint64_t bytes) : guard_(guard), bytes_(bytes) {}
  Guard* guard_;  // null once released
  std::uint64_t bytes_;
};

class Guard {
 public:
  using Query = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

  // minFree is the reserve to keep; query defaults to Free and is replaceable in tests.
  Guard(std::filesystem::path dir, std::uint64_t minFree, Query query = Free);

  // Free bytes of the data directory's volume, less what writes in flight have set
  // aside. A cached answer younger than the cache interval is reused unless the clock
  // went back before it was taken.
  Space Available(TimePoint now);

  // Sets bytes aside for a write in flight, unless the known free space (less what is
  // already set aside) would then fall below the reserve; empty when refused. Unknown
  // free space counts as enough, as everywhere. The guard must outlive the result.
  std::optional<Reservation> Reserve(TimePoint now, std::uint64_t bytes);

  // True when the free space is known and below the reserve.
  bool Low(TimePoint now);

  // Lowers the cached figure after a write, so that a burst of uploads inside one
  // cache interval is still counted. Never goes below zero.
  void Consumed(std::uint64_t bytes);

  std::uint64_t MinFree() const { return minFree_; }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  const std::filesystem::path dir_;
  const std::uint64_t minFree_;
  const Query query_;

  friend class Reservation;
  void release(std::uint64_t reserved, std::uint64_t written);
  Space availableLocked(TimePoint now);

  std::mutex mu_;  // also serialises the query: at most one runs at a time
  std::optional<TimePoint> checked_;
  std::uint64_t avail_ = 0;
  bool known_ = false;
  std::uint64_t reserved_ = 0;  // set aside by writes in flight
};

// The same operations on a guard that may be absent (no guard configured): an absent
// guard knows nothing, so it is never low, and ignores consumption.
inline Space Available(Guard* g, TimePoint now) { return g ? g->Available(now) : Space{}; }
inline bool Low(Guard* g, TimePoint now) { return g && g->Low(now); }
inline void Consumed(Guard* g, std::uint64_t bytes) {
  if (g) g->Consumed(bytes);
}

}  // namespace vorlane::diskspace
