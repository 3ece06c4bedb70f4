// How a stored file is answered: the standard HTTP handling of conditional requests
// on the modification time (If-Modified-Since, If-Unmodified-Since, and If-Match,
// If-None-Match, If-Range for clients that send them although files carry no entity
// tag) and of byte ranges. Decided from the request's header values, the file's size
// and its modification time, without touching the network or the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/clock.hpp"

namespace vorlane::files {

// The request headers that matter; empty means absent.
struct ContentRequest {
  std::string_view method{};  // "GET" or "HEAD" (others never match If-None-Match or If-Range)
  std::string_view ifMatch{};
  std::string_view ifUnmodifiedSince{};
  std::string_view ifNoneMatch{};
  std::string_view ifModifiedSince{};
  std::string_view range{};
  std::string_view ifRange{};
};

struct ContentPlan {
  int status = 200;  // 200, 206, 304, 412 or 416
  // The bytes to send for 200 and 206.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Headers to add: Last-Modified always, Accept-Ranges with 200 and 206,
  // Content-Range with 206 and 416.
  std::vector<std::pair<std::string, std::string>> headers;
  // For 416: the error text ("invalid range", "invalid range: failed to overlap").
  std::string errorText;
  // 304: the Content-Type header must go.
  bool dropContentType = false;
};

ContentPlan PlanContent(const ContentRequest& req, std::uint64_t size, TimePoint modified);

// The HTTP date form of a time ("Mon, 02 Jan 2006 15:04:05 GMT"), in whole seconds.
std::string HTTPDate(TimePoint t);
// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<TimePoint> ParseHTTPDate(std::string_view s);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
enum class RangeError { kInvalid, kNoOverlap };
// The ranges of a "bytes=" Range header against a file of size bytes: empty for an
// absent header or one in another unit (it is ignored); ranges starting at or past the end are dropped (kNoOverlap when
// none is left); ends past the end are cut to it.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, std::uint64_t size);

}  // namespace vorlane::files
