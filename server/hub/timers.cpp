/*
 * Runs one-shot callbacks on an Asio executor. After creates a timer with its own strand and posts
 * the arming to it, so the steady_timer is touched only there, while Stop may come from another
 * thread. The pending handlers hold a shared_ptr, which keeps a timer alive even if the caller
 * drops its own.
 */
#include "hub/timers.hpp"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace vorlane::hub {

namespace asio = boost::asio;

namespace {

class AsioTimer final : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

  void Start(std::chrono::nanoseconds d, std::function<void()> fn) {
    asio::post(strand_, [self = shared_from_this(), d, fn = std::move(fn)]() mutable {
      // Stop may have come before this posted step ran; then the timer is never armed.
      if (self->stopped_) return;
      self->timer_.expires_after(d);
      self->timer_.async_wait([self, fn = std::move(fn)](boost::system::error_code ec) {
        // The callback and Stop race for this flag, and only the first to set it proceeds.
        if (ec || self->stopped_.exchange(true)) return;
        fn();
      });
    });
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::atomic<bool> stopped_{false};
};

class AsioTimersImpl final : public Timers {
 public:
  explicit AsioTimersImpl(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::shared_ptr<Timer> After(std::chrono::nanoseconds d, std::function<void()> fn) override {
    auto t = std::make_shared<AsioTimer>(ex_);
    t->Start(d, std::move(fn));
    return t;
  }

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<Timers> AsioTimers(asio::any_io_executor executor) {
  return std::make_shared<AsioTimersImpl>(std::move(executor));
}

}  // namespace vorlane::hub
