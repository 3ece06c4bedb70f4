// libFuzzer entry: RTCP compound framing and every typed view must stay within the
// datagram, and copying the packets through the writer must reproduce the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorlane/rtc/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlane::rtc;
  auto compound = RtcpCompound::Parse({data, size});
  if (!compound) return 0;
  // Exactly as long as the input, so the copied packets have no spare room.
  std::vector<uint8_t> copy(size);
  RtcpWriter writer(copy);
  // Sums what the views return; the return value depends on it, so the compiler cannot drop the
  // reads as unused.
  uint64_t sink = 0;
  while (auto p = compound->Next()) {
    // The first view that accepts the packet reads it, and the later ones are not tried. A packet
    // that none accepts is still copied below.
    if (auto sr = SenderReportView::Parse(*p)) {
      sink += sr->info().octet_count;
      for (size_t i = 0; i < sr->report_count(); ++i) sink += sr->report(i).jitter;
    } else if (auto rr = ReceiverReportView::Parse(*p)) {
      for (size_t i = 0; i < rr->report_count(); ++i) sink += static_cast<uint32_t>(rr->report(i).cumulative_lost);
    } else if (auto sdes = SdesView::Parse(*p)) {
      while (auto item = sdes->Next()) sink += item->text.size();
    } else if (auto bye = ByeView::Parse(*p)) {
      for (size_t i = 0; i < bye->ssrc_count(); ++i) sink += bye->ssrc(i);
      sink += bye->reason().size();
    } else if (auto nack = NackView::Parse(*p)) {
      for (size_t i = 0; i < nack->pair_count(); ++i) nack->pair(i).ForEach([&](uint16_t s) { sink += s; });
    } else if (auto fir = FirView::Parse(*p)) {
      for (size_t i = 0; i < fir->entry_count(); ++i) sink += fir->entry(i).ssrc;
    } else if (auto pli = PliView::Parse(*p)) {
      sink += pli->media_ssrc();
    }
    if (!writer.AddRaw(p->bytes())) std::abort();
  }
  // The size comparison catches bytes that Next left out, such as a tail after the last packet;
  // memcmp then catches bytes that were changed or moved.
  if (writer.size() != size || std::memcmp(copy.data(), data, size) != 0) std::abort();
  return sink == 1 ? 1 : 0;
}
