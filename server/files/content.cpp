#include "files/content.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "vorlane/core/text.hpp"

namespace vorlane::files {
namespace {

using std::chrono::seconds;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Seconds since the epoch, rounded down (also for times before it).
std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

// One entity tag at the start of s ("text" or W/"text") and what follows it; empty
// when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trim(s);
  const std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

enum class Cond { kNone, kTrue, kFalse };

// A list of entity tags or "*". Files carry no entity tag, so only "*" matches.
// Returns whether "*" came before the end or a malformed element.
bool listHasStar(std::string_view list) {
  while (true) {
    list = trim(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

Cond ifMatch(const ContentRequest& r) {
  if (r.ifMatch.empty()) return Cond::kNone;
  return listHasStar(r.ifMatch) ? Cond::kTrue : Cond::kFalse;
}

Cond ifUnmodifiedSince(const ContentRequest& r, TimePoint modified) {
  if (r.ifUnmodifiedSince.empty()) return Cond::kNone;
  const auto t = ParseHTTPDate(r.ifUnmodifiedSince);
  if (!t) return Cond::kNone;
  return unixSeconds(modified) <= unixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

// kFalse: the condition failed, i.e. "*" matched the existing file.
Cond ifNoneMatch(const ContentRequest& r) {
  if (r.ifNoneMatch.empty()) return Cond::kNone;
  return listHasStar(r.ifNoneMatch) ? Cond::kFalse : Cond::kTrue;
}

Cond ifModifiedSince(const ContentRequest& r, TimePoint modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  if (r.ifModifiedSince.empty()) return Cond::kNone;
  const auto t = ParseHTTPDate(r.ifModifiedSince);
  if (!t) return Cond::kNone;
  return unixSeconds(modified) <= unixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

Cond ifRange(const ContentRequest& r, TimePoint modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  if (r.ifRange.empty()) return Cond::kNone;
  if (!scanETag(r.ifRange).first.empty()) return Cond::kFalse;  // no entity tag to match
  const auto t = ParseHTTPDate(r.ifRange);
  if (!t) return Cond::kFalse;
  return unixSeconds(*t) == unixSeconds(modified) ? Cond::kTrue : Cond::kFalse;
}

// A decimal number with an optional sign, as a range bound.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

std::string HTTPDate(TimePoint t) {
  const std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return {};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<TimePoint> ParseHTTPDate(std::string_view s) {
  const std::string text(s);
  // strptime reads day and month names in the C locale's English, as HTTP wants.
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    const std::time_t secs = ::timegm(&tm);
    if (secs == static_cast<std::time_t>(-1) && tm.tm_year != 69) continue;
    // A clock of nanoseconds spans the years 1678 to 2262; a date a client wrote
    // outside them is held at the nearest end, which compares the same way.
    static const auto kEarliest = std::chrono::floor<seconds>(TimePoint::min()).time_since_epoch().count() + 1;
    static const auto kLatest = std::chrono::floor<seconds>(TimePoint::max()).time_since_epoch().count();
    if (secs < kEarliest) return TimePoint::min();
    if (secs > kLatest) return TimePoint::max();
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(secs)));
  }
  return std::nullopt;
}

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  // Only byte ranges are understood; a header in any other unit is ignored, so the
  // whole file is served (units are case-insensitive).
  const std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || AsciiLower(trim(header.substr(0, eq))) != "bytes") return ranges;
  header.remove_prefix(eq + 1);
  const auto total = static_cast<std::int64_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));
  bool noOverlap = false;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view byteRange = trim(header.substr(0, comma));
    if (!byteRange.empty()) {
      const std::size_t dash = byteRange.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
      const std::string_view first = trim(byteRange.substr(0, dash));
      const std::string_view last = trim(byteRange.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        if (last.empty() || last.front() == '-') return std::unexpected(RangeError::kInvalid);
        auto n = parseInt(last);
        if (!n || *n < 0) return std::unexpected(RangeError::kInvalid);
        const std::int64_t count = std::min(*n, total);
        r.start = static_cast<std::uint64_t>(total - count);
        r.length = static_cast<std::uint64_t>(count);
      } else {
        auto from = parseInt(first);
        if (!from || *from < 0) return std::unexpected(RangeError::kInvalid);
        if (*from < total) {
          std::int64_t to = total - 1;
          if (!last.empty()) {
            auto end = parseInt(last);
            if (!end || *from > *end) return std::unexpected(RangeError::kInvalid);
            to = std::min(*end, total - 1);
          }
          r.start = static_cast<std::uint64_t>(*from);
          r.length = static_cast<std::uint64_t>(to - *from + 1);
        }
      }
      // A range that starts at or past the end (or asks for the last 0 bytes)
      // selects nothing.
      if (r.length > 0) ranges.push_back(r);
      else noOverlap = true;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return std::unexpected(RangeError::kNoOverlap);
  return ranges;
}

ContentPlan PlanContent(const ContentRequest& req, std::uint64_t size, TimePoint modified) {
  ContentPlan plan;
  plan.headers.emplace_back("Last-Modified", HTTPDate(modified));

  Cond c = ifMatch(req);
  if (c == Cond::kNone) c = ifUnmodifiedSince(req, modified);
  if (c == Cond::kFalse) {
    plan.status = 412;
    return plan;
  }
  switch (ifNoneMatch(req)) {
    case Cond::kFalse:
      if (req.method == "GET" || req.method == "HEAD") {
        plan.status = 304;
        plan.dropContentType = true;
      } else {
        plan.status = 412;
      }
      return plan;
    case Cond::kNone:
      if (ifModifiedSince(req, modified) == Cond::kFalse) {
        plan.status = 304;
        plan.dropContentType = true;
        return plan;
      }
      break;
    case Cond::kTrue: break;
  }

  std::string_view range = req.range;
  if (!range.empty() && ifRange(req, modified) == Cond::kFalse) range = {};
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    plan.status = 416;
    if (ranges.error() == RangeError::kNoOverlap) {
      plan.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      plan.errorText = "invalid range: failed to overlap";
    } else {
      plan.errorText = "invalid range";
    }
    return plan;
  }
  std::uint64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  plan.length = size;
  // One range is served as such. Several ranges may be answered with the whole file
  // (a server may ignore Range), as are ranges that add up to more than the file.
  if (ranges->size() == 1 && sum <= size) {
    const ByteRange& r = ranges->front();
    plan.status = 206;
    plan.offset = r.start;
    plan.length = r.length;
    plan.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
  }
  plan.headers.emplace_back("Accept-Ranges", "bytes");
  return plan;
}

}  // namespace vorlane::files
