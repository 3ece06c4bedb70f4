/*
 * Keeps an estimate of the free bytes on a volume: a cached query answer, lowered by reported
 * writes, less the bytes reserved for writes still running. Reserve raises reserved_, and the
 * Reservation it returns lowers it again through release. A new query replaces the cached figure
 * but leaves reserved_ alone.
 */
#include "diskspace/diskspace.hpp"

#include <sys/statvfs.h>

#include <algorithm>

#include <utility>

namespace vorlane::diskspace {

std::optional<std::uint64_t> Free(const std::filesystem::path& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks an unprivileged user may still allocate; f_frsize is
  // the unit they are counted in.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Guard::Guard(std::filesystem::path dir, std::uint64_t minFree, Query query)
    : dir_(std::move(dir)), minFree_(minFree), query_(std::move(query)) {}

Space Guard::Available(TimePoint now) {
  std::lock_guard lock(mu_);
  return availableLocked(now);
}

Space Guard::availableLocked(TimePoint now) {
  const bool fresh = checked_ && now >= *checked_ && now - *checked_ < kCacheInterval;
  if (!fresh) {
    // Set before the query runs, so a failed answer is also kept for the whole interval.
    checked_ = now;
    avail_ = 0;
    known_ = false;
    if (auto answer = query_ ? query_(dir_) : std::nullopt) {
      avail_ = *answer;
      known_ = true;
    }
  }
  // Reservations may exceed a newly queried figure; the clamp keeps the unsigned subtraction from
  // wrapping.
  return {avail_ - std::min(reserved_, avail_), known_};
}

std::optional<Reservation> Guard::Reserve(TimePoint now, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  const Space s = availableLocked(now);
  // The first test keeps s.bytes - minFree_ from wrapping.
  if (s.known && (s.bytes < minFree_ || s.bytes - minFree_ < bytes)) return std::nullopt;
  reserved_ += bytes;
  return Reservation(this, bytes);
}

void Guard::release(std::uint64_t reserved, std::uint64_t written) {
  std::lock_guard lock(mu_);
  reserved_ -= std::min(reserved, reserved_);
  if (known_) avail_ -= std::min(written, avail_);
}

void Reservation::Release(std::uint64_t written) {
  // Clearing guard_ first makes a second call, or the destructor's, do nothing.
  if (Guard* g = std::exchange(guard_, nullptr)) g->release(bytes_, written);
}

bool Guard::Low(TimePoint now) {
  // Available takes mu_ itself, so it must not be held here.
  const Space s = Available(now);
  return s.known && s.bytes < minFree_;
}

void Guard::Consumed(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (known_) avail_ -= std::min(bytes, avail_);
}

}  // namespace vorlane::diskspace
