// Keeps log lines that outsiders can provoke at will (refused or silent
// connections, HTTP server errors) from filling the log. A line is allowed at its
// normal level at most once per `perKey` for the same key, and at most `burst`
// lines per `window` over all keys; callers write refused lines at debug level and
// report, once per window, how many were refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorlane::loglimit {

using Clock = std::chrono::steady_clock;

struct Decision {
  bool allow;
  // Lines refused in the window that this call closed (0 unless a window closed).
  int64_t droppedInPreviousWindow;
};

class Limiter {
 public:
  Limiter(Clock::duration perKey, Clock::duration window, int burst, size_t maxKeys);

  Decision Allow(std::string_view key, Clock::time_point now);

 private:
  const Clock::duration perKey_;
  const Clock::duration window_;
  const int burst_;
  const size_t maxKeys_;

  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;
  bool started_ = false;  // the first call opens the first window
  Clock::time_point start_{};
  int count_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace vorlane::loglimit
