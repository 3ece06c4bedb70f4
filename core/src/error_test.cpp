/*
 * Checks that an Error is matched by its sentinel's address, however often it is wrapped, and that
 * fail formats its arguments into the text.
 */
#include "vorlane/core/error.hpp"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

const Sentinel ErrGone{"thing: gone"};
const Sentinel ErrOther{"thing: gone"};  // same text, different identity

TEST(Error, WrapKeepsSentinelIdentityNotText) {
  Error e = Error(ErrGone).wrap("store: load").wrap("hub");
  EXPECT_EQ(e.text(), "hub: store: load: thing: gone");
  EXPECT_TRUE(e.is(ErrGone));
  EXPECT_FALSE(e.is(ErrOther));
  // Made from plain text, so sentinel_ stays null and no sentinel matches.
  EXPECT_FALSE(Error("thing: gone").is(ErrGone));
}

TEST(Error, FailFormats) {
  Result<int> r = fail("bad {} of {}", 3, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad 3 of x");
}

}  // namespace
}  // namespace vorlane
