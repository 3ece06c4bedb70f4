/*
 * Sends real signals to the test process and counts the callbacks they cause on the watcher
 * thread. Each wait is on a running total, which makes the order of signals and checks
 * predictable.
 */
#include "cmd/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace vorlane::cmd {
namespace {

using namespace std::chrono_literals;

// Counts events and lets the test wait for a number of them.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void bump() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool waitFor(int want) {
    std::unique_lock lock(mu);
    // Ten seconds is only the limit before failure; the wait ends as soon as the count is reached.
    return cv.wait_for(lock, 10s, [&] { return n >= want; });
  }
};

bool blocked(int sig) {
  sigset_t now;
  // With a null set the call changes nothing and only reports the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(SignalWatcher, StopOnInterruptAndTerminateReloadOnHangup) {
  // Declared outside the block so that they outlive the watcher thread that bumps them.
  Counter stops, hangups;
  {
    auto w = SignalWatcher::Start([&] { stops.bump(); });
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_TRUE(blocked(SIGTERM) && blocked(SIGINT) && blocked(SIGHUP));

    (*w)->OnHangup([&] { hangups.bump(); });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(hangups.waitFor(1));

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Waiting here keeps this request separate from the next one.
    ASSERT_TRUE(stops.waitFor(1));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(stops.waitFor(2));
    // Two that arrive together are two requests, not one.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    // The total is cumulative: two single requests plus this pair make 4.
    ASSERT_TRUE(stops.waitFor(4));
    EXPECT_EQ(hangups.n, 1) << "terminate and interrupt never reload";
  }
  EXPECT_FALSE(blocked(SIGTERM)) << "the previous mask is restored";
}

}  // namespace
}  // namespace vorlane::cmd
