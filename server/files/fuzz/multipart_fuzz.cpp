// Feeds arbitrary bodies to the multipart reader in pieces whose sizes the input also
// chooses, and checks what it must always hold: it never crashes, memory stays
// bounded, and the same body gives the same result in one piece or in many.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/multipart.hpp"

namespace {

struct Result {
  bool ok = false;
  int kind = -1;
  std::string data;
  std::string name;
  bool operator==(const Result&) const = default;
};

Result run(std::string_view body, std::string_view pieceSizes) {
  vorlane::files::MultipartReader r("xYz", "file", {.maxHeaderBytes = 256, .maxPadding = 16});
  Result out;
  std::size_t at = 0, next = 0;
  while (at < body.size()) {
    std::size_t n = body.size() - at;
    if (!pieceSizes.empty()) n = 1 + static_cast<unsigned char>(pieceSizes[next++ % pieceSizes.size()]) % 32;
    auto fed = r.Feed(body.substr(at, n), [&](std::string_view d) { out.data += d; });
    at += n;
    // What is held back: a delimiter's length, a header block, or padding after a
    // boundary, plus the piece just fed.
    if (r.Buffered() > 256 + 64 + 32) std::abort();
    if (!fed) {
      out.kind = fed.error().kind;
      return out;
    }
    if (*fed) break;
  }
  auto end = r.Finish();
  out.ok = end.has_value();
  if (!end) out.kind = end.error().kind;
  out.name = r.FileName();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte says how many of the following bytes choose piece sizes.
  if (size == 0) return 0;
  const std::size_t sizesLen = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view sizes(reinterpret_cast<const char*>(data + 1), sizesLen);
  const std::string_view body(reinterpret_cast<const char*>(data + 1 + sizesLen), size - 1 - sizesLen);

  const Result whole = run(body, {});
  const Result pieces = run(body, sizes.empty() ? std::string_view("\x00", 1) : sizes);
  // Interrupted uploads may have handed on different amounts before the end.
  if (whole.ok != pieces.ok || whole.kind != pieces.kind) std::abort();
  if (whole.ok && (whole.data != pieces.data || whole.name != pieces.name)) std::abort();
  return 0;
}
