/*
 * Cuts viewers' retransmission requests down to what a per-stream budget allows. Newly sent
 * packets earn credit through onSent; filter reads an RTCP compound, lets trim spend that credit
 * on the requested numbers, and rewrites the compound only if something was refused. Each stream's
 * counters sit behind its own lock, but trimmed_ and grants_ are reused without one, so filter
 * calls on one guard must not overlap.
 */
#include "sfu/nack_guard.hpp"

#include <algorithm>
#include <array>

namespace vorlane::sfu {

void NackGuard::Stream::onSent(std::uint16_t seq) {
  std::lock_guard lock(mu_);
  // The signed 16-bit difference survives wraparound: after 65535, number 2 gives 3 and counts as
  // newer. Repeats and late numbers earn no credit.
  if (have_ && static_cast<std::int16_t>(seq - highest_) <= 0) return;
  have_ = true;
  highest_ = seq;
  sent_ = std::min<std::uint32_t>(static_cast<std::uint32_t>(granted_.size()), sent_ + 1);
  credit_ = std::min(MaxCredit, credit_ + CreditPerPacket);
}

// A history of 0 becomes 1 because trim takes a remainder by it. start_ may call clock_, so clock_
// must be initialised first.
NackGuard::NackGuard(std::uint16_t history, log::Logger log, std::function<Clock::time_point()> clock)
    : history_(std::max<std::uint16_t>(history, 1)),
      log_(std::move(log)),
      clock_(std::move(clock)),
      start_(clock_ ? clock_() : Clock::now()) {}

std::int64_t NackGuard::now() const {
  const auto t = clock_ ? clock_() : Clock::now();
  // Plus one: a slot holding 0 was never granted.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_).count() + 1;
}

std::shared_ptr<NackGuard::Stream> NackGuard::bind(std::uint32_t ssrc) {
  auto s = std::make_shared<Stream>(history_);
  std::lock_guard lock(mu_);
  streams_[ssrc] = s;
  return s;
}

void NackGuard::unbind(std::uint32_t ssrc) {
  std::lock_guard lock(mu_);
  streams_.erase(ssrc);
}

bool NackGuard::trim(std::uint32_t mediaSSRC, std::vector<rtc::NackPair>& pairs) {
  std::uint64_t requested = 0;
  for (const auto& p : pairs) requested += p.Count();
  requested_ += requested;

  // The shared pointer keeps the stream alive if unbind runs meanwhile, and lets mu_ go before the
  // stream's own lock is taken.
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(mediaSSRC); it != streams_.end()) s = it->second;
  }
  if (!s) {
    pairs.clear();
    noteCut(requested);
    return requested > 0;
  }

  const auto t = now();
  const auto repeat = std::chrono::duration_cast<std::chrono::nanoseconds>(RepeatInterval).count();
  grants_.clear();
  std::uint16_t highest = 0;
  {
    std::lock_guard lock(s->mu_);
    highest = s->highest_;
    for (const auto& p : pairs) {
      p.ForEach([&](std::uint16_t seq) {
        // With highest_ 1000 and sent_ 100, 901 is 99 behind and passes, 900 is refused, and the
        // unsent 1001 wraps to 65535 and is refused too.
        if (!s->have_ || static_cast<std::uint16_t>(s->highest_ - seq) >= s->sent_) return;
        if (s->credit_ < 1) return;
        auto& slot = s->granted_[seq % history_];
        // A number asked for again too soon is refused without costing credit.
        if (slot != 0 && t - slot < repeat) return;
        slot = t;
        s->credit_ -= 1;
        grants_.push_back(seq);
      });
    }
  }
  granted_ += grants_.size();
  if (grants_.size() == requested) return false;

  // Oldest first: the farthest behind the newest packet sent.
  std::stable_sort(grants_.begin(), grants_.end(), [highest](std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(highest - a) > static_cast<std::uint16_t>(highest - b);
  });
  pairs.resize(grants_.size());  // never more pairs than numbers
  const auto n = rtc::PackNackPairs(grants_, pairs);
  pairs.resize(n.value_or(0));
  noteCut(requested - grants_.size());
  return true;
}

// Cuts made while the log is held back add up in loggedCut_ and appear in the next line; requested
// and granted are running totals.
void NackGuard::noteCut(std::uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(logMu_);
  loggedCut_ += n;
  const auto t = now();
  if (lastLog_ && t - *lastLog_ < std::chrono::duration_cast<std::chrono::nanoseconds>(LogInterval).count()) return;
  log_.info("sfu: viewer NACKs exceed the retransmission budget, ignoring the rest",
            {{"ignored", loggedCut_}, {"requested", requested_.load()}, {"granted", granted_.load()}});
  lastLog_ = t;
  loggedCut_ = 0;
}

// Returns the input span when nothing was cut, a span within scratch after a rewrite, and nullopt
// when no packet is left or a write fails.
std::optional<std::span<const std::uint8_t>> NackGuard::filter(std::span<const std::uint8_t> compound,
                                                               std::span<std::uint8_t> scratch) {
  auto parsed = rtc::RtcpCompound::Parse(compound);
  if (!parsed) return compound;

  // First pass: trim every NACK, remembering the pairs that stay.
  bool cut = false;
  std::size_t nacks = 0;
  while (auto p = parsed->Next()) {
    if (p->type() != rtc::rtcp_type::kRtpFeedback || p->count() != rtc::kFmtNack) continue;
    auto nack = rtc::NackView::Parse(*p);
    if (!nack) continue;
    if (trimmed_.size() <= nacks) trimmed_.emplace_back();
    auto& pairs = trimmed_[nacks++];
    pairs.clear();
    for (std::size_t i = 0; i < nack->pair_count(); ++i) pairs.push_back(nack->pair(i));
    if (trim(nack->media_ssrc(), pairs)) cut = true;
  }
  if (!cut) return compound;

  // Second pass: the same packets in order, the NACKs as trimmed.
  parsed->Rewind();
  rtc::RtcpWriter w(scratch);
  std::size_t index = 0;
  bool kept = false;
  while (auto p = parsed->Next()) {
    if (p->type() == rtc::rtcp_type::kRtpFeedback && p->count() == rtc::kFmtNack) {
      // The same tests as in the first pass keep index in step with trimmed_; a NACK that fails to
      // parse is copied unchanged.
      if (auto nack = rtc::NackView::Parse(*p)) {
        const auto& pairs = trimmed_[index++];
        if (pairs.empty()) continue;
        if (!w.AddNack(nack->sender_ssrc(), nack->media_ssrc(), pairs)) return std::nullopt;
        kept = true;
        continue;
      }
    }
    if (!w.AddRaw(p->bytes())) return std::nullopt;
    kept = true;
  }
  if (!kept) return std::nullopt;
  return w.bytes();
}

}  // namespace vorlane::sfu
