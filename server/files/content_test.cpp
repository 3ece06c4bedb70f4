/*
 * Checks how a file request is answered, first the parts and then the whole: reading and writing
 * HTTP dates, turning a Range header into byte ranges, and the plan that combines both with the
 * conditional headers. The plan tests share a 100-byte file and one modification time, so a case
 * differs from the next only in its request. No file or network is involved, since the plan
 * depends on its arguments alone.
 */
#include "files/content.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vorlane::files {
namespace {

using namespace std::chrono_literals;

// 2015-10-21 07:28:00 UTC, with a fraction that the HTTP date forms cannot carry.
const TimePoint kModified = TimePoint(1445412480s) + 250ms;
// The modification time as clients see it, with the 250 ms cut off. The next two lie one second to
// either side, the smallest step an HTTP date can express, so they test the exact edge of each
// comparison.
constexpr std::string_view kModifiedText = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr std::string_view kEarlier = "Wed, 21 Oct 2015 07:27:59 GMT";
constexpr std::string_view kLater = "Wed, 21 Oct 2015 07:28:01 GMT";

// Makes the header checks independent of the order in which the plan adds them. A name added twice
// would show only its last value.
std::map<std::string, std::string> headerMap(const ContentPlan& p) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : p.headers) m[k] = v;
  return m;
}

TEST(HTTPDateTest, WritesAndReadsEveryForm) {
  EXPECT_EQ(HTTPDate(kModified), kModifiedText);
  const TimePoint whole = TimePoint(1445412480s);
  EXPECT_EQ(ParseHTTPDate(kModifiedText), whole);
  EXPECT_EQ(ParseHTTPDate("Wednesday, 21-Oct-15 07:28:00 GMT"), whole);
  EXPECT_EQ(ParseHTTPDate("Wed Oct 21 07:28:00 2015"), whole);
  EXPECT_EQ(ParseHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT"), TimePoint{});
  // Beyond what the clock can hold: kept at its ends, so comparisons still hold.
  EXPECT_EQ(ParseHTTPDate("Mon, 01 Jan 0024 00:00:00 GMT"), TimePoint::min());
  EXPECT_EQ(ParseHTTPDate("Fri, 01 Jan 9999 00:00:00 GMT"), TimePoint::max());
  // The third text lacks the zone that its form demands, the fourth matches a form but leaves text
  // over, and the last has a day outside 1 to 31. Each must fail in all three forms to give an
  // empty result.
  for (std::string_view bad : {"", "yesterday", "Wed, 21 Oct 2015 07:28:00", "Wed, 21 Oct 2015 07:28:00 GMT junk",
                               "Wed, 32 Oct 2015 07:28:00 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(ParseRangeTest, Table) {
  struct Case {
    std::string_view header;
    std::vector<ByteRange> want;
  };
  // Traced against 100 bytes: "10-" runs to byte 99, so its length is 90; "-1000" is cut to the
  // last 100 bytes and starts at 0; "90-1000" ends at byte 99, so its length is 10. Empty list
  // elements are skipped.
  const Case ok[] = {
      {"", {}},
      {"bytes=0-9", {{0, 10}}},
      {"bytes=10-", {{10, 90}}},
      {"bytes=-10", {{90, 10}}},
      {"bytes=-1000", {{0, 100}}},
      {"bytes=90-1000", {{90, 10}}},
      {"bytes= 0-0 , 5-6", {{0, 1}, {5, 2}}},
      {"bytes=0-1,,200-300", {{0, 2}}},  // past the end: dropped while another remains
      {"Bytes=0-9", {{0, 10}}},          // units are case-insensitive
      {"items=0-1", {}},                 // an unknown unit: the header is ignored
      {"0-1", {}},
  };
  for (const auto& c : ok) {
    auto r = ParseRange(c.header, 100);
    ASSERT_TRUE(r) << c.header;
    EXPECT_EQ(*r, c.want) << c.header;
  }
  // The start is compared with the size before the end is read, so "200-100" is kNoOverlap
  // although its bounds are reversed, while "9-5" starts inside the file and is kInvalid. "-0" is
  // well formed but selects nothing. The twenty nines do not fit a signed 64-bit number, so the
  // bound is refused rather than wrapped.
  const std::pair<std::string_view, RangeError> bad[] = {
      {"bytes=100-", RangeError::kNoOverlap}, {"bytes=200-100", RangeError::kNoOverlap},
      {"bytes=-0", RangeError::kNoOverlap},
      {"bytes=5", RangeError::kInvalid},      {"bytes=9-5", RangeError::kInvalid},
      {"bytes=--5", RangeError::kInvalid},    {"bytes=a-5", RangeError::kInvalid},
      {"bytes=-", RangeError::kInvalid},      {"bytes=99999999999999999999-", RangeError::kInvalid},
  };
  for (const auto& [header, err] : bad) {
    auto r = ParseRange(header, 100);
    ASSERT_FALSE(r) << header;
    EXPECT_EQ(r.error(), err) << header;
  }
}

TEST(PlanContentTest, WholeFileAndRanges) {
  auto plan = PlanContent({.method = "GET"}, 100, kModified);
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.offset, 0u);
  EXPECT_EQ(plan.length, 100u);
  // Comparing the whole map also shows that a plain 200 carries no Content-Range.
  EXPECT_EQ(headerMap(plan), (std::map<std::string, std::string>{{"Last-Modified", std::string(kModifiedText)},
                                                                   {"Accept-Ranges", "bytes"}}));

  plan = PlanContent({.method = "GET", .range = "bytes=10-19"}, 100, kModified);
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(plan.offset, 10u);
  EXPECT_EQ(plan.length, 10u);
  // The last position is inclusive: 10 + 10 - 1 = 19.
  EXPECT_EQ(headerMap(plan)["Content-Range"], "bytes 10-19/100");

  // Several ranges are answered with the whole file.
  plan = PlanContent({.method = "GET", .range = "bytes=0-1,5-6"}, 100, kModified);
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.length, 100u);

  plan = PlanContent({.method = "GET", .range = "bytes=100-"}, 100, kModified);
  EXPECT_EQ(plan.status, 416);
  EXPECT_EQ(plan.errorText, "invalid range: failed to overlap");
  // With nothing to serve, the header gives only the size, from which a client can form a valid
  // range.
  EXPECT_EQ(headerMap(plan)["Content-Range"], "bytes */100");

  plan = PlanContent({.method = "GET", .range = "bytes=9-5"}, 100, kModified);
  EXPECT_EQ(plan.status, 416);
  EXPECT_EQ(plan.errorText, "invalid range");
  // Only a range that misses the file reports the size; a malformed one gets the error text alone.
  EXPECT_FALSE(headerMap(plan).contains("Content-Range"));

  // A unit the server does not know: the header is ignored.
  plan = PlanContent({.method = "GET", .range = "items=0-1"}, 100, kModified);
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.offset, 0u);
  EXPECT_EQ(plan.length, 100u);
}

TEST(PlanContentTest, Conditions) {
  struct Case {
    const char* name;
    ContentRequest req;
    int status;
  };
  // If-Match is tried before If-Unmodified-Since and If-None-Match before If-Modified-Since; the
  // second of each pair counts only when the first is absent. Dates compare in whole seconds, so
  // 07:28:00.250 is unmodified since 07:28:00. An unreadable date leaves its condition out. In the
  // last case the stale If-Range discards the range before it is parsed, so "bytes=x" gives 200
  // and not 416.
  const Case cases[] = {
      {"modified since: same second", {.method = "GET", .ifModifiedSince = kModifiedText}, 304},
      {"modified since: later", {.method = "HEAD", .ifModifiedSince = kLater}, 304},
      {"modified since: earlier", {.method = "GET", .ifModifiedSince = kEarlier}, 200},
      {"modified since: unreadable date", {.method = "GET", .ifModifiedSince = "soon"}, 200},
      {"modified since: not for POST", {.method = "POST", .ifModifiedSince = kLater}, 200},
      {"unmodified since: earlier", {.method = "GET", .ifUnmodifiedSince = kEarlier}, 412},
      {"unmodified since: same second", {.method = "GET", .ifUnmodifiedSince = kModifiedText}, 200},
      {"if-match: a tag never matches", {.method = "GET", .ifMatch = "\"abc\""}, 412},
      {"if-match: star", {.method = "GET", .ifMatch = "\"abc\", *"}, 200},
      {"if-match wins over unmodified since", {.method = "GET", .ifMatch = "*", .ifUnmodifiedSince = kEarlier}, 200},
      {"if-none-match: star", {.method = "GET", .ifNoneMatch = "*"}, 304},
      {"if-none-match: star on POST", {.method = "POST", .ifNoneMatch = "*"}, 412},
      {"if-none-match: a tag, modified since ignored",
       {.method = "GET", .ifNoneMatch = "W/\"x\"", .ifModifiedSince = kLater},
       200},
      {"if-range: same date", {.method = "GET", .range = "bytes=0-0", .ifRange = kModifiedText}, 206},
      {"if-range: other date", {.method = "GET", .range = "bytes=0-0", .ifRange = kEarlier}, 200},
      {"if-range: a tag", {.method = "GET", .range = "bytes=0-0", .ifRange = "\"v1\""}, 200},
      {"if-range: bad range ignored when stale", {.method = "GET", .range = "bytes=x", .ifRange = kEarlier}, 200},
  };
  for (const auto& c : cases) {
    const auto plan = PlanContent(c.req, 100, kModified);
    EXPECT_EQ(plan.status, c.status) << c.name;
    // A 412 also ends the plan early but keeps the Content-Type.
    EXPECT_EQ(plan.dropContentType, c.status == 304) << c.name;
    // The header is added before any condition is tested, so the early 304 and 412 answers carry
    // it too.
    EXPECT_EQ(headerMap(plan)["Last-Modified"], kModifiedText) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::files
