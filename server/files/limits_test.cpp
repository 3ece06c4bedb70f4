/*
 * Checks the body limit at its edges: 65536 bytes above the file maximum pass, one more is
 * refused, and the largest int64 saturates instead of overflowing.
 */
#include "files/limits.hpp"

#include <gtest/gtest.h>

#include "files/testutil.hpp"

namespace vorlane::files {
namespace {

using testing::kMiB;

TEST(LimitsTest, DeclaredLengthAgainstTheBodyLimit) {
  EXPECT_EQ(BodyLimit(25 * kMiB), 25 * kMiB + 65536);
  EXPECT_FALSE(DeclaredTooLarge(25 * kMiB + 65536, 25 * kMiB));
  EXPECT_TRUE(DeclaredTooLarge(25 * kMiB + 65537, 25 * kMiB));
  EXPECT_EQ(BodyLimit(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace vorlane::files
