// Image header readers on arbitrary bytes, for every inline type: never crash, never
// read outside the input, and never report a side of 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/imagesize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    if (auto got = vorlane::files::ReadImageSize(type, in); got && (got->width == 0 || got->height == 0)) std::abort();
  }
  return 0;
}
