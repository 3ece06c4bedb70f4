/*
 * Checks the commit rule on explicit inputs, then the composed strings against the commit this
 * binary was built with.
 */
#include "version/version.hpp"

#include <gtest/gtest.h>

namespace vorlane::version {
namespace {

TEST(Version, CommitRule) {
  const struct { const char *stamped, *revision, *modified, *want; } cases[] = {
      {"v1-custom", "0123456789abcdef0123", "true", "v1-custom"},
      {"", "0123456789abcdef0123", "false", "0123456789ab"},
      {"", "0123456789abcdef0123", "true", "0123456789ab-dirty"},
      {"", "abc", "", "abc"},
      {"", "", "true", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(commitFrom(c.stamped, c.revision, c.modified), c.want);
}

TEST(Version, Strings) {
  EXPECT_EQ(Software(), "vorlane-server/0.2.0");
  // The commit varies between builds, so the expected text is composed from CommitID().
  EXPECT_EQ(String(), "vorlane-server/0.2.0 (" + CommitID() + ")");
  EXPECT_FALSE(CommitID().empty());
}

}  // namespace
}  // namespace vorlane::version
