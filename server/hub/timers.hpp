// One-shot timers of the hub (empty temporary channels, the grace before a closed
// voice connection counts, a login's wait for its hello). The hub asks for them
// through this interface so that tests can fire them with a manual clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace vorlane::hub {

class Timer {
 public:
  virtual ~Timer() = default;
  // The callback will not run after this returns, unless it has already started.
  // Any thread.
  virtual void Stop() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs fn once after d, on a task of its own (never under a caller's lock),
  // unless the timer is stopped first.
  virtual std::shared_ptr<Timer> After(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

// Timers on an Asio executor.
std::shared_ptr<Timers> AsioTimers(boost::asio::any_io_executor executor);

}  // namespace vorlane::hub
