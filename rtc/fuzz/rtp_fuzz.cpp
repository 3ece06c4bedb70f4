// libFuzzer entry: RTP parsing and rewriting must never read out of bounds, and a
// packet rebuilt from a parsed one must parse again with the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorlane/rtc/rtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlane::rtc;
  auto view = RtpView::Parse({data, size});
  if (!view) return 0;
  size_t total = 0;
  auto it = view->extensions();
  while (auto ext = it.Next()) total += ext->data.size() + ext->id;
  for (uint8_t id = 0; id < 16; ++id) (void)view->Extension(id);

  auto packet = RtpPacket::FromView(*view);
  if (!packet) return 0;
  std::vector<uint8_t> out(packet->size());
  auto n = packet->WriteTo(out);
  if (!n) std::abort();
  auto again = RtpView::Parse({out.data(), *n});
  if (!again || again->sequence() != view->sequence() || again->ssrc() != view->ssrc() ||
      again->payload().size() != view->payload().size() || again->csrc_count() != view->csrc_count()) {
    std::abort();
  }
  return total == static_cast<size_t>(-1) ? 1 : 0;
}
