// What the file API answers over HTTP: every refusal with its status and text, the
// headers of an error reply, and the headers of a download. Kept in one place so that
// the HTTP handlers and their tests use exactly the same words.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::files {

struct Reply {
  int status;
  std::string_view text;
  friend bool operator==(const Reply&, const Reply&) = default;
};

namespace reply {
// Both routes.
inline constexpr Reply kUnauthorized{401, "missing or invalid file token"};
// Upload.
inline constexpr Reply kUploadsDisabled{403, "uploads are disabled on this server"};
inline constexpr Reply kTooManyUploads{429, "too many uploads"};
inline constexpr Reply kFileTooLarge{413, "file too large"};
inline constexpr Reply kOutOfStorage{507, "the server is out of storage space"};
inline constexpr Reply kQuotaExceeded{429, "daily upload quota exceeded"};      // before reading
inline constexpr Reply kQuotaUnavailable{503, "cannot check the upload quota"};  // with Retry-After
inline constexpr Reply kMalformedMultipart{400, "malformed multipart body"};
inline constexpr Reply kFileFieldMissing{400, "multipart field \"file\" missing"};
inline constexpr Reply kUploadInterrupted{400, "upload interrupted"};
inline constexpr Reply kEmptyFile{400, "empty file"};
inline constexpr Reply kOverQuota{413, "daily upload quota exceeded"};          // file beyond the allowance
inline constexpr Reply kCannotStore{500, "cannot store file"};
// Download.
inline constexpr Reply kNotFound{404, "not found"};
inline constexpr Reply kCannotRead{500, "cannot read file"};
}  // namespace reply

using Headers = std::vector<std::pair<std::string_view, std::string>>;

// Every error reply: plain text, never sniffed by the browser.
inline constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";
// Sent with 401 replies.
inline constexpr std::string_view kWWWAuthenticate = "Bearer realm=\"vorlane\"";
// The successful upload's Content-Type (the attachment record as JSON).
inline constexpr std::string_view kUploadedContentType = "application/json";

// Headers and body of an error reply: the text followed by one newline.
Headers ErrorHeaders();
std::string ErrorBody(const Reply& r);

// The Retry-After value for a refused upload: whole seconds of the wait, plus one.
std::int64_t RetryAfterSeconds(std::chrono::nanoseconds wait);
// When a client may try again after the quota could not be checked (the database
// failed or was busy): long enough not to hammer a struggling database.
inline constexpr std::chrono::seconds kQuotaRetryAfter{30};

// The headers of a download besides those of the content itself (length, ranges,
// Last-Modified): type, disposition, no sniffing, a sandbox that runs nothing, and
// long private caching since a file never changes under its id.
Headers DownloadHeaders(std::string_view mediaType, std::string_view name);

// Log messages of the file API, written as they stand.
namespace logtext {
inline constexpr std::string_view kLowDisk = "refusing upload: the data directory is low on disk space";
inline constexpr std::string_view kUploadFailed = "file upload failed";
inline constexpr std::string_view kUploaded = "file uploaded";
inline constexpr std::string_view kQuotaCheck = "upload quota";
inline constexpr std::string_view kLookupFailed = "file lookup failed";
}  // namespace logtext

}  // namespace vorlane::files
