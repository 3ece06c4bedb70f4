/*
 * Turns signals into plain function calls on a dedicated thread. The signals are blocked and read
 * from a descriptor, which the thread polls together with an event descriptor that the destructor
 * writes to end the loop. Callbacks run on that thread and the destructor joins it, so a callback
 * must not destroy the watcher.
 */
#include "cmd/signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlane::cmd {

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void()> onStop) {
  sigset_t watched, previous;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGHUP);
  // This call returns its error number instead of setting errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &watched, &previous); rc != 0) {
    return fail("signals: block: {}", std::strerror(rc));
  }
  const int sfd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    // Saved first, since the cleanup calls may overwrite errno.
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fail("signals: signalfd: {}", std::strerror(err));
  }
  const int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    const int err = errno;
    ::close(sfd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fail("signals: eventfd: {}", std::strerror(err));
  }
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(sfd, wfd, previous, std::move(onStop)));
}

SignalWatcher::SignalWatcher(int signalFd, int wakeFd, sigset_t previous, std::function<void()> onStop)
    : signalFd_(signalFd), wakeFd_(wakeFd), previous_(previous), onStop_(std::move(onStop)) {
  // The thread inherits the blocked mask, so it never receives these signals
  // itself; it reads them from the descriptor.
  thread_ = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // Joined before the descriptors close, because the thread still polls them. The mask restored
  // afterwards is the calling thread's, so destroy the watcher on the thread that called Start.
  thread_.join();
  ::close(signalFd_);
  ::close(wakeFd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalWatcher::OnHangup(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onHangup_ = std::move(handler);
}

void SignalWatcher::watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is checked first, so signals not yet read are dropped on destruction.
    if (fds[1].revents != 0) return;
    int stops = 0;
    bool hangup = false;
    signalfd_siginfo info{};
    // Reads until the non-blocking descriptor is empty, so one pass collects everything pending
    // before any callback runs.
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        hangup = true;
      } else {
        ++stops;
      }
    }
    // Each stop request counts: a second one means more than the first.
    for (; stops > 0 && onStop_; --stops) onStop_();
    if (hangup) {
      std::function<void()> handler;
      {
        std::lock_guard lock(mu_);
        // Copied under the lock but called outside it, so a handler may call OnHangup itself. The
        // old handler can therefore still be running when OnHangup returns; only destruction waits
        // for it.
        handler = onHangup_;
      }
      if (handler) handler();
    }
  }
}

}  // namespace vorlane::cmd
