// Content sniffing on arbitrary bytes: never crashes, always answers one of the types
// it knows, and looks no further than its window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view type = vorlane::files::SniffContentType(in);
  if (type.empty()) std::abort();
  if (size > vorlane::files::kSniffLen && vorlane::files::SniffContentType(in.substr(0, vorlane::files::kSniffLen)) != type) {
    std::abort();
  }
  return 0;
}
