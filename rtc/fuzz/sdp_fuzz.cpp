// libFuzzer entry: SDP parsing must refuse or accept any text without crashing,
// and what ToString writes for an accepted description must parse back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlane/rtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlane::rtc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sd = SessionDescription::Parse(text);
  if (!sd) return 0;
  for (const auto& m : sd->media) {
    (void)sd->FingerprintOf(m);
    (void)sd->IceUfragOf(m);
    (void)m.ExtmapId("urn:vorlane:audio-meta:1");
  }
  // The written form may be longer (CRLF line ends, a direction line per
  // section), so it is read back with roomier limits.
  SdpLimits roomy;
  roomy.max_bytes *= 4;
  roomy.max_line_length *= 4;
  roomy.max_lines_per_section = roomy.max_lines_per_section * 4 + 8;
  auto again = SessionDescription::Parse(sd->ToString(), roomy);
  if (!again || !(*again == *sd)) std::abort();
  return 0;
}
