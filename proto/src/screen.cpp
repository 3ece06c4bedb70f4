/*
 * Formats share numbers as track IDs and reads them back: 7 gives "s7", and "s7" gives 7.
 */
#include "vorlane/proto/screen.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vorlane::proto {

std::string ScreenTrackID(std::uint32_t shareID) { return fmt::format("s{}", shareID); }

std::optional<std::uint32_t> ParseScreenTrackID(std::string_view trackID) noexcept {
  if (trackID.size() < 2 || trackID[0] != 's') return std::nullopt;
  const char* first = trackID.data() + 1;
  const char* last = trackID.data() + trackID.size();
  std::uint32_t id = 0;
  auto res = std::from_chars(first, last, id);  // digits only: no sign, no blanks
  // Trailing text, as in "s7x", leaves ptr short of last; "s0" is refused although ScreenTrackID
  // can write it.
  if (res.ec != std::errc{} || res.ptr != last || id == 0) return std::nullopt;
  return id;
}

}  // namespace vorlane::proto
