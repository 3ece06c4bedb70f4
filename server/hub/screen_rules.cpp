/*
 * Keeps the rules of screen sharing that need neither the engine nor a session: ids, viewer lists
 * and limits. Nothing here locks, so callers sharing a ScreenState between threads must hold a
 * lock around it. A Share's sorted viewers and the count in its src change together, while the
 * limit checks work on their arguments alone.
 */
#include <algorithm>

#include <fmt/format.h>

#include "hub/errors.hpp"
#include "hub/screens.hpp"

namespace vorlane::hub {

// Returns whether anything changed, so the caller can skip telling clients. The binary search
// relies on viewers being ascending, which inserting at the found position preserves.
bool Share::setViewer(std::uint32_t sid, bool on) {
  auto it = std::lower_bound(viewers.begin(), viewers.end(), sid);
  const bool present = it != viewers.end() && *it == sid;
  if (on == present) return false;
  if (on) {
    viewers.insert(it, sid);
  } else {
    viewers.erase(it);
  }
  src.Viewers = static_cast<std::int64_t>(viewers.size());
  return true;
}

// Counts on from the last id, so the id of an ended share is not reused until the counter has
// wrapped.
std::uint32_t ScreenState::nextID() {
  do {
    ++last;  // wraps from 4294967295 to 0, which is skipped
  } while (last == 0 || shares.contains(last));
  return last;
}

std::shared_ptr<Share> ScreenState::find(std::uint32_t id) const {
  auto it = shares.find(id);
  return it == shares.end() ? nullptr : it->second;
}

std::size_t ScreenState::countOf(std::string_view uid) const {
  return static_cast<std::size_t>(std::count_if(
      shares.begin(), shares.end(), [&](const auto& kv) { return kv.second->ownerUID == uid; }));
}

std::vector<proto::ScreenSource> ScreenState::live() const {
  std::vector<proto::ScreenSource> out;
  for (const auto& [id, share] : shares) {
    if (share->live) out.push_back(share->src);
  }
  return out;
}

std::int64_t maxScreenSources(std::int64_t configured) {
  // Values outside the range mean the maximum, not the nearest bound: with a maximum of 16, -3
  // gives 16.
  return configured >= 1 && configured <= MaxScreenSources ? configured : MaxScreenSources;
}

std::optional<proto::Error> validScreenSize(std::int64_t w, std::int64_t h, std::int64_t fps) {
  if (w < 2 || w > MaxScreenSide || h < 2 || h > MaxScreenSide) {
    return errInvalid(fmt::format("size must be 2..{} pixels per side", MaxScreenSide));
  }
  if (fps < 1 || fps > MaxScreenFPS) {
    return errInvalid(fmt::format("frame rate must be 1..{}", MaxScreenFPS));
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint32_t>, proto::Error> watchList(std::vector<std::uint32_t> ids) {
  const auto tooMany = [] { return errInvalid(fmt::format("at most {} shares", MaxWatched)); };
  // The raw length is capped before sorting; the tighter limit counts distinct ids.
  if (ids.size() > MaxWatchSent) return std::unexpected(tooMany());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > MaxWatched) return std::unexpected(tooMany());
  return ids;
}

}  // namespace vorlane::hub
