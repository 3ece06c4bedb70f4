// Test helpers: one server on 127.0.0.1 with a two-thread io_context and a
// throwaway certificate, routes added by the test, and small waiting helpers.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "httpd/router.hpp"
#include "httpd/server.hpp"
#include "httpd/test_tls.hpp"

namespace vorlane::httpd::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Makes co_await return the error code in a tuple instead of throwing it.
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The wait's result is dropped, so a cancelled timer just ends the sleep early.
inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(useTuple);
}

// Waits (polling in small steps) until cond holds or 5 s passed.
template <typename Cond>
bool eventually(Cond cond) {
  // 500 steps of 10 ms make the 5 s. cond runs on the calling thread, so state shared with the
  // server's threads needs a lock or an atomic.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Bytes that differ from one position to the next, so that a lost or moved piece shows.
inline std::string pattern(size_t size) {
  std::string s(size, '\0');
  // i * 7 alone repeats every 256 bytes; i / 4096 shifts the values by one per 4 KiB block, so
  // s[0] is 0 and s[4096] is 1.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = makeCert();
    // work_ keeps run() from returning while there is nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) {
      server_->Close();
      if (serveResult_.valid()) serveResult_.wait_for(5s);
      server_.reset();
    }
    // The threads leave run() only once the work guard is gone, so joining before this would hang.
    work_.reset();
    for (auto& t : threads_) t.join();
    freeCert(cert_);
  }

  Options baseOptions() {
    Options o;
    o.tls = cert_.serverContext;
    o.handler = router_;
    o.errorLog = [this](std::string_view line) {
      // The log may be written on an io_context thread while the test reads it through
      // errorLines().
      std::lock_guard lock(mu_);
      errorLines_.emplace_back(line);
    };
    return o;
  }

  void start(Options o) {
    auto s = Server::New(io_.get_executor(), std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // Port 0 lets the system pick a free one. The acceptor listens from here on, so a client may
    // connect before Serve() runs. The port is read before the acceptor is moved away.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    serveResult_ = asio::co_spawn(io_, server_->Serve(std::move(acceptor)), asio::use_future);
  }
  void start() { start(baseOptions()); }

  void route(std::string_view pattern, Handler h) {
    ASSERT_TRUE(router_.handle(pattern, std::move(h)));
  }

  std::vector<std::string> errorLines() {
    std::lock_guard lock(mu_);
    return errorLines_;
  }

  // Blocks the caller until the coroutine ends and rethrows what it throws. Call it from the
  // test's thread, since on an io_context thread it would block one of the two that do the work.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  TestCert cert_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::future<Result<void>> serveResult_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> errorLines_;
};

}  // namespace vorlane::httpd::test
