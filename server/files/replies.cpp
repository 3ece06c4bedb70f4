/*
 * Builds the header lists, the error body and the Retry-After number that the HTTP handlers copy
 * into their responses; it keeps no state.
 */
#include "files/replies.hpp"

#include "files/names.hpp"

namespace vorlane::files {

Headers ErrorHeaders() {
  return {{"Content-Type", std::string(kErrorContentType)}, {"X-Content-Type-Options", "nosniff"}};
}

std::string ErrorBody(const Reply& r) { return std::string(r.text) + "\n"; }

std::int64_t RetryAfterSeconds(std::chrono::nanoseconds wait) {
  // A negative wait counts as zero, so the result is at least 1; 1.5 s is cut to 1 and gives 2.
  if (wait < std::chrono::nanoseconds::zero()) wait = {};
  return std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
}

Headers DownloadHeaders(std::string_view mediaType, std::string_view name) {
  return {
      {"Content-Type", std::string(mediaType)},
      {"Content-Disposition", ContentDisposition(mediaType, name)},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; sandbox"},
      {"Cache-Control", "private, max-age=31536000, immutable"},
  };
}

}  // namespace vorlane::files
