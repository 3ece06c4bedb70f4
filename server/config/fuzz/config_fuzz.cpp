// The configuration file is written by an operator, but a damaged or hostile file
// must still give a clear error, never a crash: any text is parsed and, when it
// parses, validated.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = vorlane::config::Parse(text);
  if (cfg) (void)cfg->Validate();
  return 0;
}
