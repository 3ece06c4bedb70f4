// Rules of the retention janitor (Service::Janitor and Service::RunJanitor).
#pragma once

#include <chrono>
#include <cstdint>

#include "files/clock.hpp"

namespace vorlane::files {

// Identities are kept at least this long after they were last seen, however short
// the chat history is kept.
inline constexpr int kIdentityRetentionDays = 30;
// An uploaded file nothing refers to is kept this long: time for the message or the
// avatar change that will refer to it.
inline constexpr std::chrono::hours kOrphanGrace{24};
// A stored file without a row (a crash between its rename and its row's insert)
// is removed once it was last written this long ago: no upload in progress is that old.
inline constexpr std::chrono::hours kUntrackedGrace{24};
// Unreferenced files are looked up and deleted this many at a time.
inline constexpr std::int64_t kOrphanBatch = 500;

// The same local wall-clock time the given number of calendar days earlier (a day
// across a daylight-saving change is 23 or 25 hours). TimePoint::min() when the
// date cannot be represented.
TimePoint CalendarDaysBefore(TimePoint now, int days);

}  // namespace vorlane::files
