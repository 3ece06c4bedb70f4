// The cancellation signal every store operation takes first: an optional deadline
// and an optional stop request. A statement that is still running when either fires
// is interrupted, and the operation fails with ErrDeadlineExceeded or ErrCanceled
// (wrapped in the operation's context, so err.is(...) still tells them apart).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "vorlane/core/error.hpp"

namespace vorlane::store {

inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline const Sentinel ErrCanceled{"context canceled"};

// How long a store call made on behalf of a client request may take.
inline constexpr std::chrono::seconds RequestTimeout{10};

struct Ctx {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> deadline;
  std::stop_token stop;
  // The clock the deadline is measured on; tests put a fake one here.
  std::function<Clock::time_point()> now = &Clock::now;

  // No deadline, no stop request: for start-up, shutdown and the command line.
  static Ctx Background() { return {}; }
  // Expires `timeout` from now (on the real clock), and also stops when `stop` fires.
  static Ctx WithTimeout(Clock::duration timeout, std::stop_token stop = {}) {
    Ctx c;
    c.deadline = Clock::now() + timeout;
    c.stop = std::move(stop);
    return c;
  }

  // The sentinel of the signal that has fired, or nullptr while the call may go on.
  // A stop request wins over an expired deadline.
  const Sentinel* Done() const {
    if (stop.stop_requested()) return &ErrCanceled;
    if (deadline && now() >= *deadline) return &ErrDeadlineExceeded;
    return nullptr;
  }
  // Whether the signal can ever fire (lets the store skip the per-statement checks).
  bool CanFire() const { return deadline.has_value() || stop.stop_possible(); }
};

}  // namespace vorlane::store
