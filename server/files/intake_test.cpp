/*
 * Runs uploads through the real file system: begin, piecewise writes, then commit or abandonment,
 * looking at both the returned value and what the directory holds afterwards. The fixture gives
 * each test an empty directory, and its store helper performs the whole sequence for tests that
 * care only about the outcome. System failures are real ones, provoked with /dev/full, a file-size
 * limit and a missing directory. The last tests cover the two removal functions, which pick files
 * by name and, for abandoned uploads, also by age.
 */
#include "files/intake.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "files/testimages.hpp"
#include "files/tokens.hpp"

namespace vorlane::files {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. Removing first clears what a
    // killed run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           fmt::format("intake-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted to be comparable with a
    // literal list. Names starting with a dot are included, which is how a leftover temporary file
    // shows up.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string contents(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Writes data in small pieces, as a network would deliver it, then commits.
  std::expected<StoredFile, Reply> store(std::string_view data, std::int64_t allowance, bool limited = false) {
    auto in = Intake::Begin(dir_, allowance, limited);
    if (!in) return std::unexpected(in.error());
    // 2500 bytes go in as 1000, 1000 and 500, since substr cuts the last piece short. Empty data
    // skips the loop, so Commit is the one to refuse it.
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      auto more = in->Write(data.substr(at, 1000));
      if (!more) return std::unexpected(more.error());
      // Running past the allowance is no error here; Commit still has to be called to get the
      // refusal.
      if (!*more) break;
    }
    return in->Commit();
  }

  fs::path dir_;
};

TEST_F(IntakeTest, StoresUnderANewIdWithSniffedTypeAndImageSize) {
  const std::string png = testimages::Png(300, 200);
  auto f = store(png, 25 << 20);
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_TRUE(ValidFileID(f->id));
  EXPECT_EQ(f->mediaType, "image/png");
  EXPECT_EQ(f->size, static_cast<std::int64_t>(png.size()));
  ASSERT_TRUE(f->image);
  EXPECT_EQ(*f->image, (ImageSize{300, 200}));
  EXPECT_EQ(entries(), std::vector<std::string>{f->id});  // no temporary file left
  EXPECT_EQ(contents(f->id), png);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / f->id).c_str(), &st), 0);
  // The rename keeps the mode the temporary file was created with.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto text = store("just text\n", 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->mediaType, "text/plain; charset=utf-8");
  EXPECT_FALSE(text->image);
  EXPECT_NE(text->id, f->id);
}

TEST_F(IntakeTest, DamagedImageIsStoredAsAPlainDownload) {
  std::string png = testimages::Png(3, 2);
  // A PNG keeps its width big-endian in bytes 16 to 19, so this turns 3 into 0x400003, or 4194307.
  // The signature is untouched: the data still looks like a PNG but cannot be measured.
  png[17] ^= 0x40;  // the width no longer matches the header checksum
  auto f = store(png, 1000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->mediaType, "application/octet-stream");
  EXPECT_FALSE(f->image);
}

TEST_F(IntakeTest, RefusalsLeaveNoFile) {
  struct Case {
    const char* what;
    std::string data;
    std::int64_t allowance;
    bool limited;
    Reply want;
  } cases[] = {
      {"empty", "", 100, false, reply::kEmptyFile},
      {"one byte too many", std::string(101, 'x'), 100, false, reply::kFileTooLarge},
      {"far too many", std::string(50000, 'x'), 100, false, reply::kFileTooLarge},
      {"beyond a quota allowance", std::string(2 << 20, 'x'), 1 << 20, true, reply::kOverQuota},
  };
  // The first two overruns end with their first piece. The quota case has 1048 pieces that fit
  // (1048000 bytes) and crosses 1048576 with the next one, so there a large temporary file has to
  // go.
  for (const auto& c : cases) {
    auto f = store(c.data, c.allowance, c.limited);
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error(), c.want) << c.what;
    // By now store has returned and its intake is destroyed, so the listing includes the effect of
    // the destructor.
    EXPECT_TRUE(entries().empty()) << c.what;
  }
  // Exactly the allowance is fine.
  EXPECT_TRUE(store(std::string(100, 'x'), 100));
}

TEST_F(IntakeTest, StopsWritingOneBytePastTheAllowance) {
  auto in = Intake::Begin(dir_, 10, false);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Write("12345"), true);
  EXPECT_EQ(in->Write("67890"), true);
  // Ten bytes filled the allowance and still gave true. Of this piece one byte is kept as the mark
  // of the overrun, making 11, and later pieces add nothing.
  EXPECT_EQ(in->Write("abcdef"), false);
  EXPECT_EQ(in->Write("more"), false);
  EXPECT_EQ(in->Size(), 11);
  EXPECT_EQ(fs::file_size(in->TempPath()), 11u);
}

TEST_F(IntakeTest, AbandonedIntakeRemovesItsTemporaryFile) {
  fs::path temp;
  {
    auto in = Intake::Begin(dir_, 100, false);
    ASSERT_TRUE(in);
    // A copy, because TempPath returns a reference into the intake, which is gone when the path is
    // checked below.
    temp = in->TempPath();
    EXPECT_TRUE(temp.filename().string().starts_with(".upload-"));
    struct stat st{};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(in->Write("partial"));
    Intake moved = std::move(*in);  // ownership moves; only one removal
    EXPECT_TRUE(fs::exists(temp));
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(entries().empty());
}

// The descriptor the process holds open on path, or -1.
int openDescriptorOf(const fs::path& path) {
  // Linux shows each open descriptor as a symbolic link named by its number. The comparison is by
  // text, so path must be absolute and free of symbolic links, as the kernel reports it. A link
  // that cannot be read yields an empty path and is passed over.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(IntakeTest, FullVolumeIsTheServersFaultAndLeavesNoFile) {
  {
    auto in = Intake::Begin(dir_, 1 << 20, false);
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->Write("first bytes"));
    // The kernel's own full device stands in for a full volume: every write to it
    // fails with ENOSPC.
    const int fd = openDescriptorOf(in->TempPath());
    ASSERT_GE(fd, 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "no /dev/full";
    // dup3 swaps the open file behind the same number, so the intake writes to the device without
    // noticing. The temporary file keeps its name on disk and still has to be removed.
    ASSERT_GE(::dup3(full, fd, O_CLOEXEC), 0);
    ::close(full);
    auto more = in->Write("more bytes");
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error(), reply::kOutOfStorage);
    EXPECT_EQ(more.error().status, 507);
    EXPECT_EQ(in->Cause(), "write temporary file: No space left on device");
  }
  EXPECT_TRUE(entries().empty());
}

// Writes beyond a file-size limit of 4 KiB, which makes the kernel refuse the write
// with EFBIG; returns 0 when that came back as a 500 and left no file.
int writeBeyondAFileSizeLimit(const fs::path& dir) {
  // By default the signal would end the process before write could return EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit small{4096, 4096};
  // Each step returns its own number, which becomes the child's exit code and tells which step
  // failed.
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
  {
    auto in = Intake::Begin(dir, 1 << 20, false);
    if (!in) return 3;
    const std::string chunk(1000, 'x');
    std::expected<bool, Reply> more = true;
    // Four chunks (4000 bytes) fit under 4096 and the fifth crosses the limit, so ten are enough
    // to meet the refusal.
    for (int i = 0; i < 10 && more; ++i) more = in->Write(chunk);
    if (more || more.error() != reply::kCannotStore) return 4;
    if (in->Cause() != "write temporary file: File too large") return 5;
  }
  return fs::is_empty(dir) ? 0 : 6;
}

TEST_F(IntakeTest, OtherWriteFailureIsA500) {
  // A failure of the server's own that is not a full disk. The limit is set in a
  // child, so that the test process keeps writing normally.
  EXPECT_EXIT(std::_Exit(writeBeyondAFileSizeLimit(dir_)), ::testing::ExitedWithCode(0), "");
}

TEST_F(IntakeTest, BeginFailsInAMissingDirectory) {
  auto in = Intake::Begin(dir_ / "missing", 100, false);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), reply::kCannotStore);
}

TEST_F(IntakeTest, RemoveStoredFileTouchesOnlyFileIds) {
  auto f = store("data", 100);
  ASSERT_TRUE(f);
  std::ofstream(dir_ / "keep") << "x";
  // Neither this name nor the path on the next line has the form of a file id, so both calls leave
  // the two files in place.
  RemoveStoredFile(dir_, "keep");
  RemoveStoredFile(dir_, "../" + f->id);
  EXPECT_EQ(entries().size(), 2u);
  RemoveStoredFile(dir_, f->id);
  EXPECT_EQ(entries(), std::vector<std::string>{"keep"});
}

TEST_F(IntakeTest, RemoveStaleUploadsOnlyTakesOldTemporaryFiles) {
  const TimePoint now = std::chrono::system_clock::now();
  auto setAge = [&](const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir_ / name) << "x";
    // Dropping the fraction of a second can make a file look up to one second older than asked,
    // but not younger.
    const auto t = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    const struct timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes((dir_ / name).c_str(), times), 0);
  };
  setAge(".upload-old", 2h);
  setAge(".upload-just-over", 3601s);
  setAge(".upload-recent", 59min);       // an upload still in progress
  // The bare prefix with nothing after it counts as a temporary upload too.
  setAge(".upload-", 2h);
  setAge(".upload", 2h);                 // not the prefix
  setAge("0123456789abcdef0123456789abcdef", 48h);  // stored files are the janitor's other step
  setAge(".other", 48h);
  // Dated 1970 below, this has the right prefix and age, and stays because it is a directory.
  fs::create_directory(dir_ / ".upload-dir");
  const struct timeval old[2] = {{0, 0}, {0, 0}};
  ::utimes((dir_ / ".upload-dir").c_str(), old);

  // The three are ".upload-old", ".upload-just-over" (one second past the 3600) and ".upload-".
  EXPECT_EQ(RemoveStaleUploads(dir_, now), 3);
  EXPECT_EQ(entries(), (std::vector<std::string>{".other", ".upload", ".upload-dir", ".upload-recent",
                                                 "0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ(RemoveStaleUploads(dir_ / "missing", now), 0);
}

}  // namespace
}  // namespace vorlane::files
