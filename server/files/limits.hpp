// Size and time limits of the file API.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace vorlane::files {

// Room for multipart framing (boundaries, part headers) beyond the largest file.
inline constexpr std::int64_t kBodyAllowance = 65536;
// An upload must arrive within this time from its start.
inline constexpr std::chrono::minutes kUploadDeadline{15};
// Reading and writing deadline of a download.
inline constexpr std::chrono::minutes kDownloadDeadline{30};

// The largest request body accepted for an upload.
constexpr std::int64_t BodyLimit(std::int64_t maxBytes) {
  if (maxBytes > std::numeric_limits<std::int64_t>::max() - kBodyAllowance) return std::numeric_limits<std::int64_t>::max();
  return maxBytes + kBodyAllowance;
}

// A declared Content-Length that is refused before any of the body is read.
constexpr bool DeclaredTooLarge(std::int64_t contentLength, std::int64_t maxBytes) {
  return contentLength > BodyLimit(maxBytes);
}

}  // namespace vorlane::files
