// Size and time limits of the file API, and the checks made before an upload's body
// is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "diskspace/diskspace.hpp"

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

// Whether the disk is too full for an upload of up to maxBytes: only a known figure
// counts, and the guard's reserve must survive the largest file.
inline bool DiskTooLowForUpload(const diskspace::Space& free, std::int64_t maxBytes, std::uint64_t minFree) {
  if (!free.known) return false;
  const auto need = static_cast<std::uint64_t>(maxBytes < 0 ? 0 : maxBytes);
  return free.bytes < need + minFree;
}

}  // namespace vorlane::files
