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
  if (checked_ && now >= *checked_ && now - *checked_ < kCacheInterval) return {avail_, known_};
  checked_ = now;
  avail_ = 0;
  known_ = false;
  if (auto answer = query_ ? query_(dir_) : std::nullopt) {
    avail_ = *answer;
    known_ = true;
  }
  return {avail_, known_};
}

bool Guard::Low(TimePoint now) {
  const Space s = Available(now);
  return s.known && s.bytes < minFree_;
}

void Guard::Consumed(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (known_) avail_ -= std::min(bytes, avail_);
}

}  // namespace vorlane::diskspace
