/*
 * Runs the permission helpers on real files and reads the modes back with stat. The fixture gives
 * each test an empty directory named after the process id and the test, so parallel runs do not
 * meet. Where creation modes matter the umask is set to 0, which leaves the mode passed by the
 * code as the only protection.
 */
#include "fsperm/fsperm.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vorlane::fsperm {
namespace {
namespace fs = std::filesystem;

// The mask drops the file type bits. If stat fails, the expectation is recorded and the zeroed
// struct gives mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FspermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("fsperm-{}-{}", ::getpid(),
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FspermTest, MkdirPrivateCreatesParentsPrivateEvenWithOpenUmask) {
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which would
  // leave the function on failure.
  const mode_t old = ::umask(0);
  auto r = MkdirPrivate(root_ / "a" / "b");
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(modeOf(root_ / "a"), 0700);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700);

  fs::permissions(root_ / "a" / "b", fs::perms::all);  // an existing open directory is tightened
  ASSERT_TRUE(MkdirPrivate(root_ / "a" / "b"));
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700);
}

// mkdir reports EEXIST for the file, so the refusal comes from the directory check after the loop.
TEST_F(FspermTest, MkdirPrivateRefusesAFile) {
  std::ofstream(root_ / "f") << "x";
  EXPECT_FALSE(MkdirPrivate(root_ / "f"));
}

TEST_F(FspermTest, WriteFileIsPrivateAtomicAndReplaces) {
  const mode_t old = ::umask(0);
  const fs::path p = root_ / "key.txt";
  ASSERT_TRUE(WriteFile(p, "first"));
  ASSERT_TRUE(WriteFile(p, "second"));
  ::umask(old);
  EXPECT_EQ(modeOf(p), 0600);
  std::ifstream in(p);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  // The directory started empty, so a second entry could only be a leftover temporary file.
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

// WriteFile creates no directories, so opening its temporary file already fails.
TEST_F(FspermTest, WriteFileIntoMissingDirectoryFails) {
  EXPECT_FALSE(WriteFile(root_ / "missing" / "x", "data"));
}

TEST_F(FspermTest, RestrictFileAndDirectoryAndMissingPath) {
  std::ofstream(root_ / "f") << "x";
  fs::permissions(root_ / "f", fs::perms::all);
  ASSERT_TRUE(Restrict(root_ / "f"));
  EXPECT_EQ(modeOf(root_ / "f"), 0600);

  auto missing = Restrict(root_ / "nope");
  ASSERT_FALSE(missing);
  // rfind with position 0 is a prefix test: the error must come from the stat step, not from
  // chmod.
  EXPECT_EQ(missing.error().text().rfind("stat ", 0), 0u) << missing.error().text();
}

TEST_F(FspermTest, WritableByOthers) {
  std::ofstream(root_ / "exe") << "x";
  // Read and execute bits for others do not count; one write bit for group or others is enough.
  const struct { fs::perms perms; bool want; } cases[] = {
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec, false},
      {fs::perms::owner_all | fs::perms::group_write, true},
      {fs::perms::owner_all | fs::perms::others_write, true},
  };
  for (const auto& c : cases) {
    fs::permissions(root_ / "exe", c.perms);
    EXPECT_EQ(WritableByOthers(root_ / "exe"), c.want) << static_cast<int>(c.perms);
  }
  EXPECT_FALSE(WritableByOthers(root_ / "nope"));
}

TEST_F(FspermTest, OwnedByAnotherAccountCountsAsWritableByOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  std::ofstream(root_ / "exe") << "x";
  // No write bit for group or others is set, so the owner alone decides. Under root, uid 0 is also
  // the server's own account, and 65534 is a different one.
  fs::permissions(root_ / "exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const struct { uid_t owner; bool want; } cases[] = {{0, false}, {65534, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chown((root_ / "exe").c_str(), c.owner, 0), 0);
    EXPECT_EQ(WritableByOthers(root_ / "exe"), c.want) << c.owner;
  }
}

}  // namespace
}  // namespace vorlane::fsperm
