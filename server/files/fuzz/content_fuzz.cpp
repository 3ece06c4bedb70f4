// The request headers a download reads from the client: Range, the conditional
// headers with their dates and entity tags, and the percent-encoded file id and
// file name. Whatever they hold, the plan never reaches past the file, a partial
// reply is a non-empty part of it, and decoding never crashes.
//
// Input: the file size in the first 8 bytes, then the header values separated by
// line feeds (range, if-range, if-match, if-none-match, if-modified-since,
// if-unmodified-since, a percent-encoded text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files/content.hpp"
#include "files/names.hpp"
#include "files/percent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlane::files;
  std::uint64_t fileSize = 0;
  if (size >= sizeof fileSize) {
    std::memcpy(&fileSize, data, sizeof fileSize);
    fileSize %= std::uint64_t{1} << 40;  // up to a TiB: as large as any upload limit
    data += sizeof fileSize;
    size -= sizeof fileSize;
  }
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view fields[7];
  for (auto& f : fields) {
    const auto nl = rest.find('\n');
    f = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }

  if (auto ranges = ParseRange(fields[0], fileSize)) {
    for (const auto& r : *ranges) {
      if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
    }
  }
  (void)ParseHTTPDate(fields[4]);

  const TimePoint modified = TimePoint(std::chrono::seconds(1700000000));
  for (const std::string_view method : {"GET", "HEAD"}) {
    const ContentRequest req{.method = method,
                             .ifMatch = fields[2],
                             .ifUnmodifiedSince = fields[5],
                             .ifNoneMatch = fields[3],
                             .ifModifiedSince = fields[4],
                             .range = fields[0],
                             .ifRange = fields[1]};
    const ContentPlan plan = PlanContent(req, fileSize, modified);
    if (plan.status == 200 && (plan.offset != 0 || plan.length != fileSize)) std::abort();
    if (plan.status == 206 && (plan.length == 0 || plan.offset >= fileSize || plan.length > fileSize - plan.offset)) {
      std::abort();
    }
  }

  if (auto decoded = PercentDecode(fields[6]); decoded && decoded->size() > fields[6].size()) std::abort();
  (void)SanitizeName(DecodeXFilename(fields[6]));
  return 0;
}
