/*
 * Checks the bootstrap admin key at two levels: the pure text functions for the key file and
 * banner, and bootstrapAdmin against a real store in a temporary directory. The fixture's run
 * helper stands for one server start, so calling it repeatedly on the same store and file plays a
 * series of restarts. Log and banner output pile up over those runs, which is why the tests count
 * lines and why the order of the checks matters.
 */
#include "app/admin.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace vorlane::app {
namespace {
namespace fs = std::filesystem;

// Owns a directory with a random suffix and deletes it with its contents at the end of its life.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("vorlane-app-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Everything written to a banner stream.
struct CapturedBanner {
  FILE* f = std::tmpfile();
  ~CapturedBanner() { std::fclose(f); }
  // Gives everything written so far, not just what is new. Reading up to end of file leaves the
  // position at the end, so a later banner is appended and the stream may go straight back to
  // writing.
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[1024];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
  }
};

TEST(AdminKeyFile, RoundTripAndForeignText) {
  EXPECT_EQ(adminKeyFileText("K1"), "vorlane admin privilege key (one-time use, redeem it in the client):\nK1\n");
  EXPECT_EQ(adminKeyFromFileText(adminKeyFileText("abc-123")), "abc-123");
  // In turn: an empty text, a key without the header, a header whose key line has no newline, and
  // a wrong header.
  for (const char* foreign : {"", "abc\n", "vorlane admin privilege key (one-time use, redeem it in the client):\nno-newline",
                              "something else:\nkey\n"}) {
    EXPECT_EQ(adminKeyFromFileText(foreign), "") << foreign;
  }
}

TEST(AdminBanner, KeyOnlyOnAConsole) {
  const std::string rule(72, '=');
  EXPECT_EQ(adminBannerText("KEY", "/d/admin-token.txt", true, true),
            "\n" + rule + "\n  ADMIN PRIVILEGE KEY: KEY\n  (also stored in /d/admin-token.txt)\n" + rule + "\n\n");
  const std::string quiet = adminBannerText("KEY", "/d/admin-token.txt", false, true);
  // Equal positions mean that the first "KEY:" in the banner is the one followed by the file's
  // path, not by a key.
  EXPECT_EQ(quiet.find("KEY:"), quiet.find("KEY: stored in /d/admin-token.txt"));
  EXPECT_EQ(quiet.find("KEY\n"), std::string::npos);
  const std::string lost = adminBannerText("KEY", "/d/admin-token.txt", false, false);
  EXPECT_NE(lost.find("could not be written to /d/admin-token.txt"), std::string::npos);
  EXPECT_NE(lost.find("vorlane-server token create -role admin"), std::string::npos);
  EXPECT_EQ(lost.find("KEY\n"), std::string::npos);
}

class BootstrapAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.path() / "vorlane.db");
    ASSERT_TRUE(st) << st.error().text();
    st_ = std::move(*st);
  }
  Result<std::string> run(const fs::path& file, bool console) {
    return bootstrapAdmin(*st_, store::Ctx::Background(), file, log_.logger(), Banner{banner_.f, console}, 1000);
  }

  // Declared before st_, so it is destroyed after it: the store is gone before its directory is
  // deleted.
  TempDir dir_;
  std::unique_ptr<store::Store> st_;
  log::Capture log_;
  CapturedBanner banner_;
};

TEST_F(BootstrapAdmin, SameKeyUntilAnAdminExistsThenRevokedAndFileRemoved) {
  const fs::path file = dir_.path() / "admin-token.txt";
  auto first = run(file, false);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_FALSE(first->empty());
  // Exactly mode 0600; one more permission bit for group or others fails the test.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(adminKeyFromFileText([&] {
              std::ifstream in(file);
              return std::string((std::istreambuf_iterator<char>(in)), {});
            }()),
            *first);
  EXPECT_EQ(log_.count("kind=new file=" + file.string()), 1) << log_.text();
  // Must be checked before the second run, which writes the key into the same banner stream.
  EXPECT_EQ(banner_.text().find(*first), std::string::npos) << "no console, no key in the banner";
  EXPECT_EQ(log_.text().find(*first), std::string::npos) << "never a key in the log";

  // The key comes back through the file the first run wrote, so the store reports it as existing
  // and not as new.
  auto again = run(file, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(log_.count("kind=existing file=" + file.string()), 1) << log_.text();
  EXPECT_NE(banner_.text().find("ADMIN PRIVILEGE KEY: " + *first + "\n"), std::string::npos) << "a console sees it";

  // With an admin in the store, the next run takes the cleanup branch.
  ASSERT_TRUE(st_->SetRole(store::Ctx::Background(), "AAAAAAAAAAAAAAAAAAAAAA", "admin"));
  auto none = run(file, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log_.count("msg=\"revoked the unused bootstrap admin key (an admin exists)\""), 1) << log_.text();
  EXPECT_EQ(log_.count("msg=\"removed stale admin token file\" file=" + file.string()), 1) << log_.text();
  auto use = st_->UseToken(store::Ctx::Background(), *first);
  // An unknown or revoked key is a successful call with Found false, not a store error.
  ASSERT_TRUE(use);
  EXPECT_FALSE(use->Found) << "the unused key no longer works";

  // Nothing left to revoke or remove: no more lines.
  ASSERT_TRUE(run(file, true));
  EXPECT_EQ(log_.count("removed stale admin token file"), 1);
  EXPECT_EQ(log_.count("revoked the unused bootstrap admin key"), 1);
}

TEST_F(BootstrapAdmin, AKeyFileThatCannotBeWrittenIsLoggedAndTheBannerSaysHowToGetAnother) {
  // The parent directory does not exist, so the write fails for root too, which a read-only
  // directory would not ensure.
  const fs::path file = dir_.path() / "missing-dir" / "admin-token.txt";
  auto key = run(file, false);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_FALSE(key->empty());
  EXPECT_EQ(log_.count("level=WARN msg=\"cannot write admin token file\" file=" + file.string()), 1) << log_.text();
  EXPECT_NE(banner_.text().find("could not be written"), std::string::npos) << banner_.text();
}

TEST_F(BootstrapAdmin, AKeyInTheFileThatTheStoreDoesNotKnowIsReplaced) {
  const fs::path file = dir_.path() / "admin-token.txt";
  auto first = run(file, false);
  ASSERT_TRUE(first);
  // Replaces the file's content with a well-formed text, so the parser accepts it and the refusal
  // has to come from the store.
  std::ofstream(file) << "vorlane admin privilege key (one-time use, redeem it in the client):\nnot-a-key\n";
  auto next = run(file, false);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, "not-a-key");
  EXPECT_EQ(log_.count("kind=new"), 2) << "an unknown remembered key makes a new one: " << log_.text();
}

}  // namespace
}  // namespace vorlane::app
