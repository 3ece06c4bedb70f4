// One upload on its way to disk. The data goes into a private temporary file named
// ".upload-*" in the files directory; only a complete, non-empty file within its
// allowance is typed, measured and renamed to its id. Anything else leaves no file
// behind: the temporary file is removed when the intake ends without a commit, and the
// janitor clears what a crash may leave (RemoveStaleUploads).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/clock.hpp"
#include "files/imagesize.hpp"
#include "files/replies.hpp"

namespace vorlane::files {

inline constexpr std::string_view kTempPrefix = ".upload-";
// A temporary upload untouched for longer than this was abandoned: a live upload
// writes to it all the time and gives up after 15 minutes.
inline constexpr std::chrono::hours kStaleUploadAge{1};

struct StoredFile {
  std::string id;          // 32 hex digits, also the name in the directory
  std::string mediaType;   // sniffed; "application/octet-stream" for an image that did not measure
  std::int64_t size = 0;
  std::optional<ImageSize> image;  // for the inline image types
};

class Intake {
 public:
  // Creates the temporary file in dir (mode 0600). allowance is what the upload may
  // store; limited tells whether the quota set it (how an overrun is refused). On
  // failure, cause (when given) receives what the system said, for the log.
  static std::expected<Intake, Reply> Begin(const std::filesystem::path& dir, std::int64_t allowance, bool limited,
                                            std::string* cause = nullptr);

  Intake(Intake&& other) noexcept;
  Intake& operator=(Intake&&) = delete;
  ~Intake();  // removes the temporary file unless committed

  // Appends the next piece. Returns whether more is wanted: false once the data ran
  // past the allowance (Commit then refuses). A write the system refuses is the
  // server's failure: 507 when the volume or the disk quota is full, else 500.
  std::expected<bool, Reply> Write(std::string_view piece);

  // The data is complete: refuses an empty file or one beyond the allowance; otherwise
  // sniffs the type, measures an image, syncs and closes the file and renames it to a
  // new id.
  std::expected<StoredFile, Reply> Commit();

  std::int64_t Size() const { return size_; }
  // What the system said when the last Write or Commit failed for a reason of its
  // own (a write, close or rename error); empty for refusals of the data.
  const std::string& Cause() const { return cause_; }
  const std::filesystem::path& TempPath() const { return temp_; }

 private:
  Intake(std::filesystem::path dir, std::filesystem::path temp, int fd, std::int64_t allowance, bool limited)
      : dir_(std::move(dir)), temp_(std::move(temp)), fd_(fd), allowance_(allowance), limited_(limited) {}
  void discard();

  std::filesystem::path dir_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::int64_t allowance_ = 0;
  bool limited_ = false;
  std::int64_t size_ = 0;
  std::string head_;  // the first bytes, for sniffing
  bool committed_ = false;
  std::string cause_;
};

// Removes a stored file again (its row could not be written). Errors are ignored.
void RemoveStoredFile(const std::filesystem::path& dir, std::string_view id);

// Removes the temporary uploads in dir last modified more than kStaleUploadAge before
// now; returns how many. Unreadable entries and failed removals are skipped, and a
// directory that cannot be read removes nothing.
int RemoveStaleUploads(const std::filesystem::path& dir, TimePoint now);

// Removes the stored files in dir (named by a file id) last modified more than age
// before now for which tracked(id) is false; returns how many. tracked answers true
// when it cannot tell, so that a file is only ever removed when known to be untracked.
int RemoveUntrackedFiles(const std::filesystem::path& dir, TimePoint now, std::chrono::nanoseconds age,
                         const std::function<bool(std::string_view id)>& tracked);

}  // namespace vorlane::files
