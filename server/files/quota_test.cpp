#include "files/quota.hpp"

#include <gtest/gtest.h>

#include "files/testutil.hpp"

namespace vorlane::files {
namespace {
using namespace std::chrono_literals;

using testing::kMiB;
using testing::kStart;

// The files table as far as quotas see it: bytes per user, answered for any window.
struct FakeStore {
  std::map<std::string, std::int64_t, std::less<>> used;
  bool broken = false;
  int calls = 0;
  TimePoint lastSince;
  Quota::UsedSince fn() {
    return [this](std::string_view uid, TimePoint since) -> Result<std::int64_t> {
      ++calls;
      lastSince = since;
      if (broken) return fail("store: database is locked");
      auto it = used.find(uid);
      return it == used.end() ? 0 : it->second;
    };
  }
};

TEST(QuotaTest, Defaults) {
  EXPECT_EQ(DefaultQuota(25 * kMiB), 500 * kMiB);
  EXPECT_EQ(DefaultQuota(400 * kMiB), 800 * kMiB);
  EXPECT_EQ(Quota(25 * kMiB, 0).PerUser(), 500 * kMiB);
  EXPECT_EQ(Quota(25 * kMiB, 0).PerAddress(), 2000 * kMiB);
  EXPECT_EQ(Quota(25 * kMiB, 100 * kMiB).PerAddress(), 400 * kMiB);
  // Sizes from a careless configuration saturate instead of wrapping.
  EXPECT_EQ(Quota(INT64_MAX / 2 + 1, 0).PerAddress(), INT64_MAX);
}

TEST(QuotaTest, AllowanceShrinksNearTheUserQuota) {
  FakeStore store;
  Quota q(25 * kMiB, 0);
  store.used["alice"] = 499 * kMiB;
  auto r = q.Reserve("alice", "192.0.2.1", kStart, store.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Allowance(), 1 * kMiB);
  EXPECT_TRUE(r->Limited());
  EXPECT_EQ(store.lastSince, kStart - 24h);

  store.used["bob"] = 10 * kMiB;
  auto full = q.Reserve("bob", "192.0.2.2", kStart, store.fn());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Allowance(), 25 * kMiB);
  EXPECT_FALSE(full->Limited());

  store.used["carol"] = 500 * kMiB;
  auto none = q.Reserve("carol", "192.0.2.3", kStart, store.fn());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reply, reply::kQuotaExceeded);
  EXPECT_FALSE(none.error().cause);
}

TEST(QuotaTest, FailedUploadGivesItsReservationBack) {
  FakeStore store;
  Quota q(25 * kMiB, 100 * kMiB);  // 400 MiB per address
  {
    auto r = q.Reserve("alice", "192.0.2.1", kStart, store.fn());
    ASSERT_TRUE(r);
    EXPECT_EQ(q.AddressBytes("192.0.2.1"), 25 * kMiB);
    r->Settle(0);  // the upload failed
  }
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 0);
  {
    auto r = q.Reserve("alice", "192.0.2.1", kStart, store.fn());
    ASSERT_TRUE(r);
    // Dropped without settling (an exception, a disconnect): the same as storing nothing.
  }
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 0);
  {
    auto r = q.Reserve("alice", "192.0.2.1", kStart, store.fn());
    ASSERT_TRUE(r);
    r->Settle(3 * kMiB);  // stored 3 MiB
    r->Settle(0);         // a second settle changes nothing
  }
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 3 * kMiB);
}

TEST(QuotaTest, AddressQuotaCountsReservationsOfEveryUser) {
  FakeStore store;
  Quota q(25 * kMiB, 30 * kMiB);  // 120 MiB per address
  std::vector<Reservation> open;
  for (int i = 0; i < 4; ++i) {  // four users behind one address, uploads in flight
    auto r = q.Reserve("user" + std::to_string(i), "2001:db8::", kStart, store.fn());
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Allowance(), 25 * kMiB);
    open.push_back(std::move(*r));
  }
  auto fifth = q.Reserve("user4", "2001:db8::", kStart, store.fn());
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->Allowance(), 20 * kMiB);
  EXPECT_TRUE(fifth->Limited());
  open.push_back(std::move(*fifth));
  EXPECT_FALSE(q.Reserve("user5", "2001:db8::", kStart, store.fn()));
  EXPECT_TRUE(q.Reserve("user5", "2001:db8:0:1::", kStart, store.fn()));  // another /64

  // Settling with what was really stored frees the rest.
  for (auto& r : open) r.Settle(1 * kMiB);
  EXPECT_EQ(q.AddressBytes("2001:db8::"), 5 * kMiB);
  auto again = q.Reserve("user5", "2001:db8::", kStart, store.fn());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Allowance(), 25 * kMiB);
}

TEST(QuotaTest, ParallelUploadsOfOneUserShareTheUserQuota) {
  FakeStore store;
  Quota q(25 * kMiB, 60 * kMiB);  // 240 MiB per address: only the user quota binds
  store.used["alice"] = 5 * kMiB;
  // Uploads in flight from different addresses have no rows yet; they still count.
  auto a = q.Reserve("alice", "192.0.2.1", kStart, store.fn());
  auto b = q.Reserve("alice", "192.0.2.2", kStart, store.fn());
  auto c = q.Reserve("alice", "192.0.2.3", kStart, store.fn());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->Allowance(), 25 * kMiB);
  EXPECT_EQ(b->Allowance(), 25 * kMiB);
  EXPECT_EQ(c->Allowance(), 5 * kMiB);
  EXPECT_TRUE(c->Limited());
  EXPECT_EQ(q.InFlightBytes("alice"), 55 * kMiB);
  auto d = q.Reserve("alice", "192.0.2.4", kStart, store.fn());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().reply, reply::kQuotaExceeded);
  EXPECT_TRUE(q.Reserve("bob", "192.0.2.1", kStart, store.fn()));  // others are not held back

  // a stores 10 MiB (its row now counts), b fails: their room comes back.
  store.used["alice"] += 10 * kMiB;
  a->Settle(10 * kMiB);
  b->Settle(0);
  EXPECT_EQ(q.InFlightBytes("alice"), 5 * kMiB);
  auto e = q.Reserve("alice", "192.0.2.4", kStart, store.fn());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Allowance(), 25 * kMiB);
  c->Settle(0);
  e->Settle(0);
  EXPECT_EQ(q.InFlightBytes("alice"), 0);
}

TEST(QuotaTest, AddressWindowLastsADay) {
  FakeStore store;
  Quota q(25 * kMiB, 30 * kMiB);
  for (int i = 0; i < 4; ++i) q.Reserve("u", "192.0.2.1", kStart + i * 1h, store.fn())->Settle(30 * kMiB);
  EXPECT_FALSE(q.Reserve("u", "192.0.2.1", kStart + 23h, store.fn()));
  auto r = q.Reserve("u", "192.0.2.1", kStart + 24h, store.fn());  // the window began a day ago
  ASSERT_TRUE(r);
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 25 * kMiB);

  q.Prune(kStart + 47h);
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 25 * kMiB);
  q.Prune(kStart + 48h);
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 0);
  r->Settle(1 * kMiB);  // its window is gone; nothing to correct
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 0);
}

TEST(QuotaTest, StoreFailureRefusesWithItsCause) {
  FakeStore store;
  store.broken = true;
  Quota q(25 * kMiB, 0);
  auto r = q.Reserve("alice", "192.0.2.1", kStart, store.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reply, reply::kQuotaUnavailable);
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->text(), "store: database is locked");
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 0);
}

TEST(QuotaTest, NegativeQuotaTurnsQuotasOff) {
  FakeStore store;
  store.broken = true;  // never asked
  Quota q(25 * kMiB, -1);
  for (int i = 0; i < 100; ++i) {
    auto r = q.Reserve("alice", "192.0.2.1", kStart, store.fn());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Allowance(), 25 * kMiB);
    EXPECT_FALSE(r->Limited());
    r->Settle(25 * kMiB);
  }
  EXPECT_EQ(store.calls, 0);
  EXPECT_EQ(q.AddressBytes("192.0.2.1"), 0);
}

}  // namespace
}  // namespace vorlane::files
