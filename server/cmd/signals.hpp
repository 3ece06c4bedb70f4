// The process signals of a serving server: interrupt and terminate ask for the
// orderly shutdown, hang-up asks for a certificate reload.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <signal.h>

#include "vorlane/core/error.hpp"

namespace vorlane::cmd {

class SignalWatcher {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads it starts later
  // inherit that) and handles them on a thread of its own: `onStop` at every
  // interrupt or terminate (an interrupt and a terminate that arrive together are
  // two calls), the hang-up handler at every hang-up. Hang-ups that
  // arrive while one is being handled are merged into one.
  static Result<std::unique_ptr<SignalWatcher>> Start(std::function<void()> onStop);
  // Stops watching and restores the caller's signal mask.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Replaces what a hang-up does (nothing until set).
  void OnHangup(std::function<void()> handler);

 private:
  SignalWatcher(int signalFd, int wakeFd, sigset_t previous, std::function<void()> onStop);
  void watch();

  const int signalFd_;
  const int wakeFd_;
  const sigset_t previous_;
  const std::function<void()> onStop_;
  std::mutex mu_;
  std::function<void()> onHangup_;
  std::thread thread_;
};

}  // namespace vorlane::cmd
