/*
 * Checks the address keys, the counting and its warning, the release of a slot from two threads,
 * and the listener over loopback sockets. The counting test gives the Admission a clock it sets
 * itself, so a minute passes without waiting. The listener test runs the io_context by hand in
 * steps, between blocking client calls on the same thread.
 */
#include "netlimit/netlimit.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace vorlane::netlimit {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AddressKey, Forms) {
  const struct { const char *in, *want; } cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not an address", "not an address"},
      {"example.com:80", "example.com:80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyString(c.in), c.want) << c.in;
}

TEST(Admission, PerKeyAndTotalLimitsWithRateLimitedWarning) {
  log::Capture log;
  // The lambda below reads this variable by reference, so changing it moves the Admission's clock.
  auto now = std::chrono::steady_clock::time_point{100h};
  auto adm = Admission::Create(2, 3, log.logger(), [&] { return now; });

  auto a1 = adm->Acquire("a");
  auto a2 = adm->Acquire("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(adm->Acquire("a")) << "third from one key";
  EXPECT_EQ(log.count("refusing TCP connections over the connection limit"), 1);
  EXPECT_NE(log.text().find("addr=a from_addr=2 per_addr_limit=2 total=2 total_limit=3 refused=1"),
            std::string::npos)
      << log.text();

  auto b1 = adm->Acquire("b");
  ASSERT_TRUE(b1);
  EXPECT_FALSE(adm->Acquire("c")) << "total reached";
  EXPECT_FALSE(adm->Acquire("a"));
  EXPECT_EQ(log.count("refusing"), 1) << "later refusals within a minute only count";

  now += 60s;
  // Exactly 60 s after the first warning is enough for the next. It reports 3 refusals: c and a
  // within the minute, and this one.
  EXPECT_FALSE(adm->Acquire("c"));
  EXPECT_EQ(log.count("refusing"), 2);
  EXPECT_NE(log.text().find("refused=3"), std::string::npos);

  a1->Release();
  a1->Release();  // twice: one place back
  // For key a, 2 places minus 1 leaves 1; in total, 3 minus 1 leaves 2.
  EXPECT_EQ(adm->openFor("a"), 1);
  EXPECT_EQ(adm->open(), 2);
  { auto moved = std::move(*b1); }  // destroying the moved-to slot gives the place back
  EXPECT_EQ(adm->openFor("b"), 0);
  EXPECT_EQ(adm->open(), 1);
}

TEST(Admission, ConcurrentReleaseGivesBackOnce) {
  auto adm = Admission::Create(8, 8, log::Logger());
  auto slot = adm->Acquire("k");
  ASSERT_TRUE(slot);
  std::thread t1([&] { slot->Release(); });
  std::thread t2([&] { slot->Release(); });
  t1.join();
  t2.join();
  // One place was taken, so a second give-back would leave -1 here.
  EXPECT_EQ(adm->open(), 0);
}

TEST(Listener, RefusedConnectionIsClosedAndNeverReturned) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  Listener listener(std::move(acc), 1, 16, log::Logger());
  const auto ep = listener.Addr();

  asio::ip::tcp::socket c1(io), c2(io), c3(io);
  // The kernel completes both connects from the listen backlog, so they return before any Accept
  // runs.
  c1.connect(ep);
  c2.connect(ep);  // refused by the per-address limit of 1
  auto accepted = asio::co_spawn(io, listener.Accept(), asio::use_future);
  io.run_for(1s);
  auto [ec, conn] = accepted.get();
  ASSERT_FALSE(ec);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->slot.key(), "127.0.0.1");

  // The next Accept takes the second connection, closes it and keeps waiting: the
  // client sees end of stream.
  io.restart();
  // The earlier run_for stopped the context when it ran out of work, so without the restart it
  // would not run this coroutine.
  auto pending = asio::co_spawn(io, listener.Accept(), asio::use_future);
  io.run_for(200ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  char byte;
  boost::system::error_code readErr;
  c2.read_some(asio::buffer(&byte, 1), readErr);
  EXPECT_EQ(readErr, asio::error::eof);

  // Once the first connection is gone, the next one is admitted.
  conn->socket.close();
  // Closing the socket alone does not lower the count; without the release c3 would be refused as
  // c2 was.
  conn->slot.Release();
  c3.connect(ep);
  io.restart();
  io.run_for(1s);
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(pending.get().second);
}

}  // namespace
}  // namespace vorlane::netlimit
