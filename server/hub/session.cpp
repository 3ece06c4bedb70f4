// One connection's queue, termination and its writer and pinger tasks.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "hub/core.hpp"

namespace vorlane::hub {

namespace {
// Hands errors back as values. A cancelled wait then resumes its loop normally instead of throwing
// out of the coroutine.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
}

Session::Session(std::shared_ptr<Conn> c, std::string ip_, std::string key, std::size_t queueCap,
                 log::Logger log, std::shared_ptr<Timers> timers,
                 std::chrono::nanoseconds drainTimeout)
    : conn(std::move(c)),
      ip(std::move(ip_)),
      ipKey(std::move(key)),
      log_(std::move(log)),
      cap_(queueCap),
      timers_(std::move(timers)),
      drainTimeout_(drainTimeout),
      wake_(conn->executor(), 1),
      pingTimer_(conn->executor()),
      tasksDone_(conn->executor()) {
  tasksDone_.expires_at(asio::steady_timer::time_point::max());
}

// Queues a message without waiting for the socket; writeLoop does the writing. Null or empty
// messages, and all messages once closing, are dropped silently. A full queue ends the session
// rather than losing one message from the middle of the stream.
void Session::send(std::shared_ptr<const std::string> msg) {
  if (!msg || msg->empty() || closing()) return;
  {
    std::lock_guard lock(outMu_);
    // A message alone is always taken, so that one large reply reaches a client
    // that reads; behind others it must fit the byte budget too.
    if (out_.empty() || (out_.size() < cap_ && queuedBytes_ + msg->size() <= MaxQueuedBytes)) {
      queuedBytes_ += msg->size();
      out_.push_back(std::move(msg));
      msg = nullptr;
    }
  }
  // Still set only when the queue refused it. terminate runs here, after outMu_ is released.
  if (msg) {
    if (slowDrops) slowDrops->inc();
    log_.warn("outbound queue full, disconnecting slow client",
              {{"sid", logID.load()}, {"ip", ip}});
    terminate("timeout", false);
    return;
  }
  // The channel holds one wake-up. If it is full this fails harmlessly, since one is enough: the
  // writer pops until the queue is empty.
  wake_.try_send(boost::system::error_code{});
}

void Session::sendEnv(std::string_view type, std::uint32_t id) {
  auto enc = proto::Encode(type, id);
  if (!enc) return encodeFailed(type, enc.error());
  send(std::move(*enc));
}

void Session::encodeFailed(std::string_view type, const Error& e) {
  log_.error("encode envelope", {{"type", type}, {"err", e}});
}

std::shared_ptr<const std::string> Session::pop() {
  std::lock_guard lock(outMu_);
  if (out_.empty()) return nullptr;
  auto m = std::move(out_.front());
  out_.pop_front();
  queuedBytes_ -= m->size();
  return m;
}

// The first call wins; later ones return without changing the reason or close code. A graceful end
// leaves the queue for writeLoop to flush before the drain deadline, any other aborts the
// connection at once.
void Session::terminate(std::string_view leaveReason, bool graceful, std::uint16_t code,
                        std::string_view closeReason) {
  {
    std::lock_guard lock(closeMu_);
    if (closing_.load()) return;
    leaveReason_ = std::string(leaveReason);
    graceful_ = graceful;
    closeCode_ = code;
    closeReason_ = std::string(closeReason);
    closing_.store(true);
    // One deadline for the whole flush: a slow reader being disconnected must not
    // stay listed for a write time-out per queued message.
    if (graceful && timers_) {
      drainDeadline_ = timers_->After(drainTimeout_, [c = conn] { c->abort(); });
    }
  }
  // Closing at once also fails a write stuck on a client that stopped reading.
  if (!graceful) conn->abort();
  wake_.try_send(boost::system::error_code{});
  // Asio timers must not be used from several threads at once, so the cancel runs on the
  // connection's executor. The captured pointer keeps the session alive until then.
  asio::post(conn->executor(), [self = shared_from_this()] { self->pingTimer_.cancel(); });
}

std::string Session::leaveReason() const {
  std::lock_guard lock(closeMu_);
  return leaveReason_;
}

void Session::startTasks(std::chrono::nanoseconds pingInterval,
                         std::chrono::nanoseconds pongTimeout) {
  // Set before either task starts, so one that ends early cannot bring the count to 0 while the
  // other has yet to run.
  tasksRunning_ = 2;
  auto self = shared_from_this();
  asio::co_spawn(conn->executor(), [self]() { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(conn->executor(),
                 [self, pingInterval, pongTimeout]() {
                   return self->pingLoop(pingInterval, pongTimeout);
                 },
                 asio::detached);
}

// tasksDone_ never expires by itself; it serves as a signal, and the last task to end wakes
// waitTasks by cancelling it.
void Session::taskEnded() {
  if (--tasksRunning_ == 0) tasksDone_.cancel();
}

asio::awaitable<void> Session::writeLoop() {
  bool failed = false;
  while (!closing()) {
    auto msg = pop();
    if (!msg) {
      // A wake-up promises nothing: it may be left over from a message already popped, or come
      // from terminate. The loop therefore checks closing and the queue again.
      co_await wake_.async_receive(asTuple);
      continue;
    }
    if (auto r = co_await conn->write(*msg); !r) {
      terminate("timeout", false);
      failed = true;
      break;
    }
  }
  bool graceful;
  std::uint16_t code;
  std::string reason;
  {
    std::lock_guard lock(closeMu_);
    graceful = graceful_;
    code = closeCode_;
    reason = closeReason_;
  }
  if (graceful && !failed) {
    // Flush what is queued (nothing more is accepted), then the close frame.
    bool ok = true;
    // Stops at the first failed write, and then sends no close frame either. The drain deadline
    // can force that failure by aborting the connection.
    while (auto msg = pop()) {
      if (!(co_await conn->write(*msg))) {
        ok = false;
        break;
      }
    }
    if (ok) (void)co_await conn->close(code, reason);
  }
  {
    std::lock_guard lock(closeMu_);
    if (drainDeadline_) drainDeadline_->Stop();
  }
  conn->abort();
  taskEnded();
}

asio::awaitable<void> Session::pingLoop(std::chrono::nanoseconds interval,
                                        std::chrono::nanoseconds pongTimeout) {
  while (!closing()) {
    pingTimer_.expires_after(interval);
    co_await pingTimer_.async_wait(asTuple);
    // terminate cancels the timer to end this wait early, so closing is checked again before a
    // ping goes out.
    if (closing()) break;
    auto r = co_await conn->ping(
        std::chrono::duration_cast<std::chrono::milliseconds>(pongTimeout));
    if (!r) {
      terminate("timeout", false);
      break;
    }
  }
  taskEnded();
}

asio::awaitable<void> Session::waitTasks() {
  while (tasksRunning_ > 0) co_await tasksDone_.async_wait(asTuple);
}

}  // namespace vorlane::hub
