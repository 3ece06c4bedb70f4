// Constants shared by the file service's tests.
#pragma once

#include <chrono>
#include <cstdint>

#include "files/clock.hpp"

namespace vorlane::files::testing {

constexpr std::int64_t kMiB = 1 << 20;

// A fixed start for fake clocks: a date in 2026.
inline const TimePoint kStart = TimePoint{} + std::chrono::hours(24 * 365 * 56);

}  // namespace vorlane::files::testing
