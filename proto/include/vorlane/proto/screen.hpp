// Names of screen video tracks: "s" followed by the share id in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::proto {

std::string ScreenTrackID(std::uint32_t shareID);

// The share id named by a track id: "s" and a decimal number from 1 to 4294967295.
// Anything else is no screen track (nullopt).
std::optional<std::uint32_t> ParseScreenTrackID(std::string_view trackID) noexcept;

}  // namespace vorlane::proto
