// The time type of the file service. Operations take "now" from the caller, so that
// the service's one clock (a fake one in tests) decides every expiry and window.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorlane::files {

using TimePoint = std::chrono::system_clock::time_point;

inline std::int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace vorlane::files
