// Helpers shared by the engine's tests.
#pragma once

#include <chrono>
#include <thread>

namespace vorlane::sfu::testing {

// Polls pred until it holds or the limit passes; the engine works on its own threads.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vorlane::sfu::testing
