#include "sfu/forward.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/post.hpp>

namespace vorlane::sfu {
namespace {

std::uint32_t randomU32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

void cleanTargets(std::vector<SessionID>& list, SessionID self) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::erase(list, self);
}

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// --- Downstream ---

std::shared_ptr<Downstream> Downstream::Create(std::shared_ptr<AudioSink> sink, std::uint8_t extID,
                                               std::shared_ptr<PeerCounters> counters, Clock::time_point start) {
  return std::make_shared<Downstream>(std::move(sink), extID, std::move(counters), start,
                                      static_cast<std::uint16_t>(randomU32()), randomU32());
}

Downstream::Downstream(std::shared_ptr<AudioSink> sink, std::uint8_t extID, std::shared_ptr<PeerCounters> counters,
                       Clock::time_point start, std::uint16_t firstSeq, std::uint32_t tsBase)
    : sink_(std::move(sink)), extID_(extID), counters_(std::move(counters)), start_(start), tsBase_(tsBase),
      seq_(firstSeq) {
  pkt_.payload_type = OpusPayloadType;
}

void Downstream::Write(std::span<const std::uint8_t> payload, bool marker, std::uint8_t flags, SessionID source,
                       std::uint16_t sourceSeq, std::uint32_t sourceTimestamp, Clock::time_point now) {
  std::lock_guard lock(mu_);
  pkt_.marker = marker;
  pkt_.sequence = seq_++;
  // A 48 kHz clock started at tsBase when the downstream was created; the
  // speakers' own timestamps only travel in the extension.
  const auto micros = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count());
  pkt_.timestamp = tsBase_ + static_cast<std::uint32_t>(static_cast<std::uint64_t>(micros) * 48 / 1000);
  pkt_.ClearExtensions();
  proto::PutDownMeta(ext_, flags, source, sourceSeq, sourceTimestamp);
  if (!pkt_.SetExtension(extID_, ext_)) return;
  pkt_.payload = payload;
  if (queue_) {
    enqueueLocked();
  } else {
    send(pkt_);
  }
  pkt_.payload = {};
}

void Downstream::send(const rtc::RtpPacket& packet) {
  if (!sink_->Send(packet)) return;
  if (!counters_) return;
  counters_->packetsDown.fetch_add(1, std::memory_order_relaxed);
  counters_->bytesDown.fetch_add(packet.header_size() + packet.payload.size(), std::memory_order_relaxed);
}

void Downstream::enqueueLocked() {
  auto& q = *queue_;
  if (stopped_ || q.count == q.slots.size() || pkt_.payload.size() > MaxOpusPayload) return;  // full: dropped
  auto& slot = q.slots[(q.head + q.count) % q.slots.size()];
  slot.packet = pkt_;
  std::copy(pkt_.payload.begin(), pkt_.payload.end(), slot.payload.begin());
  slot.packet.payload = std::span<const std::uint8_t>(slot.payload.data(), pkt_.payload.size());
  ++q.count;
  if (!q.draining) {
    q.draining = true;
    boost::asio::post(q.executor, [self = shared_from_this()] { self->drain(); });
  }
}

void Downstream::drain() {
  Slot local;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      auto& q = *queue_;
      if (stopped_ || q.count == 0) {
        q.draining = false;
        return;
      }
      const auto& slot = q.slots[q.head];
      local.packet = slot.packet;
      const auto n = slot.packet.payload.size();
      std::copy_n(slot.payload.begin(), n, local.payload.begin());
      local.packet.payload = std::span<const std::uint8_t>(local.payload.data(), n);
      q.head = (q.head + 1) % q.slots.size();
      --q.count;
    }
    // Sent outside the lock: speakers keep numbering while a packet goes out.
    send(local.packet);
  }
}

bool Downstream::StartQueue(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  if (queue_ || stopped_ || !executor) return false;
  auto q = std::make_unique<Queue>();
  q->executor = executor;
  queue_ = std::move(q);
  return true;
}

bool Downstream::queued() const {
  std::lock_guard lock(mu_);
  return queue_ != nullptr;
}

void Downstream::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (queue_) queue_->count = 0;
}

// --- UpLimiter ---

UpLimiter::UpLimiter(UpstreamLimit limit) : lim_(limit), pkts_(limit.PacketBurst), bytes_(limit.ByteBurst) {}

UpLimiter::Verdict UpLimiter::allow(std::size_t size, Clock::time_point now) {
  if (lim_.PacketsPerSec <= 0) return {};
  std::lock_guard lock(mu_);
  if (last_ && now > *last_) {
    const double e = std::chrono::duration<double>(now - *last_).count();
    pkts_ = std::min(lim_.PacketBurst, pkts_ + lim_.PacketsPerSec * e);
    if (lim_.BytesPerSec > 0) bytes_ = std::min(lim_.ByteBurst, bytes_ + lim_.BytesPerSec * e);
  }
  if (!last_ || now > *last_) last_ = now;
  const auto need = static_cast<double>(size);
  if (pkts_ < 1 || (lim_.BytesPerSec > 0 && bytes_ < need)) {
    ++dropped_;
    Verdict v{false, false};
    if (!warned_ || now - *warned_ >= std::chrono::seconds(60)) {
      warned_ = now;
      v.warn = true;
    }
    return v;
  }
  pkts_ -= 1;
  if (lim_.BytesPerSec > 0) bytes_ -= need;
  return {};
}

std::uint64_t UpLimiter::droppedPackets() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// --- sessions and routes ---

void SessionState::deliver(std::span<const std::uint8_t> payload, bool marker, std::uint8_t flags,
                           SessionID source, std::uint16_t sourceSeq, std::uint32_t sourceTimestamp,
                           Clock::time_point now) const {
  if (deaf.load(std::memory_order_acquire)) return;
  const auto d = down.load(std::memory_order_acquire);
  if (!d) return;
  d->Write(payload, marker, flags, source, sourceSeq, sourceTimestamp, now);
}

Routes cleanRoutes(SessionID self, const Routes& routes) {
  Routes out = routes;
  cleanTargets(out.Channel, self);
  for (auto& w : out.Whisper) cleanTargets(w, self);
  return out;
}

// --- Forwarder ---

Forwarder::Forwarder(std::shared_ptr<SessionState> self, std::shared_ptr<const Registry> registry,
                     UpstreamLimit limit, std::shared_ptr<PeerCounters> counters, log::Logger log)
    : self_(std::move(self)), registry_(std::move(registry)), counters_(std::move(counters)), log_(std::move(log)),
      limiter_(limit) {}

void Forwarder::Forward(const rtc::RtpView& packet, std::uint8_t extID, std::uint8_t expectedPT,
                        Clock::time_point arrival) {
  if (packet.payload_type() != expectedPT) return;
  const auto payload = packet.payload();
  if (payload.size() > MaxOpusPayload) return;
  if (const auto v = limiter_.allow(payload.size(), arrival); !v.allowed) {
    if (v.warn) {
      log_.warn("sfu: sender exceeds the upstream rate limit, dropping packets",
                {{"dropped", limiter_.droppedPackets()}});
    }
    return;
  }
  counters_->packetsUp.fetch_add(1, std::memory_order_relaxed);
  counters_->bytesUp.fetch_add(packet.header_size() + payload.size(), std::memory_order_relaxed);
  counters_->lastAudio.store(ticks(arrival), std::memory_order_relaxed);

  proto::UpMeta meta;
  if (extID != 0) {
    if (const auto data = packet.Extension(extID)) meta = proto::ParseUpMeta(*data);
  }
  const auto routes = self_->routes.load(std::memory_order_acquire);
  if (!routes || routes->Blocked) return;

  const bool whisper = (meta.flags & proto::MetaWhisper) != 0;
  const std::vector<SessionID>* targets = &routes->Channel;
  if (whisper) {
    if (meta.whisperIndex >= WhisperLists) return;
    targets = &routes->Whisper[meta.whisperIndex];
  }
  const bool marker = packet.marker() || (meta.flags & 0x02) != 0;
  const std::uint8_t flags = meta.flags & proto::MetaForwarded;
  const SessionID source = self_->id;
  const auto seq = packet.sequence();
  const auto ts = packet.timestamp();

  const auto sessions = registry_->load();
  for (const SessionID id : *targets) {
    const auto it = sessions->find(id);
    if (it != sessions->end()) it->second->deliver(payload, marker, flags, source, seq, ts, arrival);
  }
  if (routes->Echo && !whisper) self_->deliver(payload, marker, flags | proto::MetaEcho, source, seq, ts, arrival);
}

}  // namespace vorlane::sfu
