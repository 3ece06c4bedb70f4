/*
 * Finds gaps in a received RTP sequence and answers requests for lost packets. On the receiving
 * side OnPacket notes missing numbers in a ring and Collect hands out those due, for
 * WriteNackCompound to pack. On the sending side RetransmissionRing keeps packet copies, from
 * which NackResponder resends what a NACK names. The generator takes no lock, so its calls must be
 * serialised from outside; the ring and the responder lock for themselves.
 */
#include "vorlane/rtc/nack.hpp"

#include <algorithm>

#include "vorlane/rtc/rtcp.hpp"
#include "vorlane/rtc/rtp.hpp"

namespace vorlane::rtc {

NackGenerator::NackGenerator(NackGeneratorOptions options)
    : options_(options), slots_(std::max<size_t>(options.window, 1)) {}

// A negative sequence marks a vacant slot, and missing_ counts the occupied ones. Slots are
// vacated here so that the two stay in step.
void NackGenerator::Forget(Slot& slot) {
  if (slot.sequence < 0) return;
  slot.sequence = -1;
  --missing_;
}

void NackGenerator::OnPacket(uint16_t sequence) {
  const int64_t window = static_cast<int64_t>(slots_.size());
  if (!started_) {
    started_ = true;
    highest_ = sequence;
    return;
  }
  // Extend to the value nearest the newest one: the 16-bit number wraps.
  const int16_t delta = static_cast<int16_t>(sequence - static_cast<uint16_t>(highest_));
  // With 65534 as the newest, an arriving 1 gives delta 3 and extends to 65537, leaving 65535 and
  // 65536 (0 on the wire) as the gap.
  const int64_t extended = highest_ + delta;
  if (delta > 0) {
    // Everything between is missing; a jump beyond the window asks for no
    // more than the window holds (the rest is better repaired by a keyframe).
    for (int64_t s = std::max(highest_ + 1, extended - window + 1); s < extended; ++s) {
      // With a window of 2048, a jump from 100 to 5100 runs s from 3053 to 5099, which is 2047
      // numbers.
      Slot& slot = slots_[static_cast<size_t>(s % window)];
      Forget(slot);
      slot = {s, 0, {}};
      ++missing_;
    }
    // The new packet's own slot may still hold a gap one window older, which is now out of reach.
    Forget(slots_[static_cast<size_t>(extended % window)]);
    highest_ = extended;
    return;
  }
  // A late or repaired packet fills its gap.
  if (extended <= highest_ - window || extended < 0) return;
  Slot& slot = slots_[static_cast<size_t>(extended % window)];
  if (slot.sequence == extended) Forget(slot);
}

void NackGenerator::Collect(Clock::time_point now, std::vector<uint16_t>& out) {
  out.clear();
  if (missing_ == 0) return;
  const int64_t window = static_cast<int64_t>(slots_.size());
  for (int64_t s = std::max<int64_t>(highest_ - window + 1, 0); s < highest_; ++s) {
    Slot& slot = slots_[static_cast<size_t>(s % window)];
    if (slot.sequence != s) continue;
    if (slot.tries > 0 && now - slot.last < options_.interval) continue;
    // Tested after the interval, so the last request also gets its full time to be answered before
    // the gap is dropped.
    if (slot.tries >= options_.max_tries) {
      Forget(slot);  // asked often enough: given up
      continue;
    }
    ++slot.tries;
    slot.last = now;
    out.push_back(static_cast<uint16_t>(s));
  }
}

RetransmissionRing::RetransmissionRing(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) {}

void RetransmissionRing::Store(std::span<const uint8_t> packet) {
  auto view = RtpView::Parse(packet);
  if (!view || packet.size() > kMaxPacket) return;
  std::lock_guard lock(mu_);
  Slot& slot = slots_[view->sequence() % slots_.size()];
  slot.used = true;
  slot.sequence = view->sequence();
  slot.length = static_cast<uint16_t>(packet.size());
  std::copy(packet.begin(), packet.end(), slot.bytes.begin());
}

std::optional<size_t> RetransmissionRing::Load(uint16_t sequence, std::span<uint8_t> out) const {
  std::lock_guard lock(mu_);
  const Slot& slot = slots_[sequence % slots_.size()];
  // Numbers that differ by a multiple of the ring size share a slot, so the stored number must
  // match exactly. A short `out` is refused, not filled in part.
  if (!slot.used || slot.sequence != sequence || out.size() < slot.length) return std::nullopt;
  std::copy_n(slot.bytes.begin(), slot.length, out.begin());
  return slot.length;
}

NackResponder::NackResponder(std::shared_ptr<const RetransmissionRing> ring, std::shared_ptr<LocalTrack> track)
    : ring_(std::move(ring)), track_(std::move(track)) {}

size_t NackResponder::HandleRtcp(std::span<const uint8_t> compound) {
  auto parsed = RtcpCompound::Parse(compound);
  if (!parsed) return 0;
  size_t sent = 0;
  // Guards buffer_, which each resent packet passes through.
  std::lock_guard lock(mu_);
  while (auto p = parsed->Next()) {
    if (p->type() != rtcp_type::kRtpFeedback || p->count() != kFmtNack) continue;
    auto nack = NackView::Parse(*p);
    if (!nack || nack->media_ssrc() != track_->ssrc()) continue;
    for (size_t i = 0; i < nack->pair_count(); ++i) {
      nack->pair(i).ForEach([&](uint16_t sequence) {
        if (auto n = ring_->Load(sequence, buffer_); n && track_->WriteRaw(std::span(buffer_).first(*n))) ++sent;
      });
    }
  }
  return sent;
}

size_t WriteNackCompound(std::span<uint8_t> out, uint32_t sender_ssrc, uint32_t media_ssrc,
                         std::span<const uint16_t> sequences) {
  RtcpWriter w(out);
  if (!w.AddReceiverReport(sender_ssrc)) return 0;
  // Ask for as many (the oldest first) as one packet of `out` holds.
  std::array<NackPair, 256> pairs;
  // The list is halved until it packs and fits: 100 numbers are tried as 100, 50, 25 and so on.
  // Each try works on a copy of the writer, so that w stays as it was after the receiver report.
  for (size_t n = sequences.size(); n > 0; n /= 2) {
    auto count = PackNackPairs(sequences.first(n), pairs);
    if (!count) continue;
    RtcpWriter attempt = w;
    if (attempt.AddNack(sender_ssrc, media_ssrc, std::span(pairs).first(*count))) return attempt.size();
  }
  return 0;
}

size_t WritePliCompound(std::span<uint8_t> out, uint32_t sender_ssrc, uint32_t media_ssrc) {
  RtcpWriter w(out);
  if (!w.AddReceiverReport(sender_ssrc) || !w.AddPli(sender_ssrc, media_ssrc)) return 0;
  return w.size();
}

size_t WriteFirCompound(std::span<uint8_t> out, uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t fir_sequence) {
  RtcpWriter w(out);
  const FirEntry entry{media_ssrc, fir_sequence};
  if (!w.AddReceiverReport(sender_ssrc) || !w.AddFir(sender_ssrc, std::span(&entry, 1))) return 0;
  return w.size();
}

bool AsksForKeyframe(std::span<const uint8_t> compound, uint32_t media_ssrc) {
  auto parsed = RtcpCompound::Parse(compound);
  if (!parsed) return false;
  while (auto p = parsed->Next()) {
    if (p->type() != rtcp_type::kPayloadFeedback) continue;
    if (p->count() == kFmtPli) {
      if (auto pli = PliView::Parse(*p); pli && pli->media_ssrc() == media_ssrc) return true;
    } else if (p->count() == kFmtFir) {
      // One FIR can address several streams, so its entries are searched; a PLI names a single
      // one.
      auto fir = FirView::Parse(*p);
      for (size_t i = 0; fir && i < fir->entry_count(); ++i) {
        if (fir->entry(i).ssrc == media_ssrc) return true;
      }
    }
  }
  return false;
}

}  // namespace vorlane::rtc
