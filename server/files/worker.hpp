// Internal to the file service: its worker pool for calls that block (SQLite, the
// free-space query, the janitor's passes).
#pragma once

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/service.hpp"

namespace vorlane::files {

struct Service::Pool {
  // Two threads: one upload's database call need not wait for a janitor pass.
  boost::asio::thread_pool threads{2};
};

// Not a coroutine itself: g++ 12 destroys a temporary bound to a by-value coroutine
// parameter twice, and callers pass lambdas as temporaries. The result travels in
// an optional because co_spawn wants a default-constructible type; it always holds
// a value when the await returns.
template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> Service::blocking(F f) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::co_spawn(
      pool_->threads,
      [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
      boost::asio::use_awaitable);
}

}  // namespace vorlane::files
