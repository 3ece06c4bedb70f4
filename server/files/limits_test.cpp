#include "files/limits.hpp"

#include <gtest/gtest.h>

namespace vorlane::files {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

TEST(LimitsTest, DeclaredLengthAgainstTheBodyLimit) {
  EXPECT_EQ(BodyLimit(25 * kMiB), 25 * kMiB + 65536);
  EXPECT_FALSE(DeclaredTooLarge(25 * kMiB + 65536, 25 * kMiB));
  EXPECT_TRUE(DeclaredTooLarge(25 * kMiB + 65537, 25 * kMiB));
  EXPECT_EQ(BodyLimit(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

TEST(LimitsTest, DiskCheckKeepsTheReserveAfterTheLargestFile) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    diskspace::Space free;
    bool low;
  } cases[] = {
      {{0, false}, false},  // unknown counts as enough
      {{kGiB + 25 * kMiB, true}, false},
      {{kGiB + 25 * kMiB - 1, true}, true},
      {{kGiB, true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskTooLowForUpload(c.free, 25 * kMiB, kGiB), c.low) << c.free.bytes;
}

}  // namespace
}  // namespace vorlane::files
