/*
 * Carries a sender's voice packets to its listeners. Forwarder::Forward checks, rate-limits and
 * counts a packet, picks the target list and hands the packet to each target's Downstream, which
 * renumbers it into that listener's single stream and sends it at once or through a bounded queue.
 * Targets are cached and resolved again only when the shared routing generation has moved, so a
 * change of routes, sessions or downstreams takes effect once the generation is bumped after it.
 */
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

// unique removes only equal neighbours, so the sort has to come first. With self 5, {7, 3, 5, 7}
// becomes {3, 7}.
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
                                               std::shared_ptr<PeerCounters> counters, Clock::time_point start,
                                               std::shared_ptr<MediaMetrics> media) {
  return std::make_shared<Downstream>(std::move(sink), extID, std::move(counters), start,
                                      static_cast<std::uint16_t>(randomU32()), randomU32(), std::move(media));
}

Downstream::Downstream(std::shared_ptr<AudioSink> sink, std::uint8_t extID, std::shared_ptr<PeerCounters> counters,
                       Clock::time_point start, std::uint16_t firstSeq, std::uint32_t tsBase,
                       std::shared_ptr<MediaMetrics> media)
    : sink_(std::move(sink)), extID_(extID), counters_(std::move(counters)), media_(std::move(media)), start_(start),
      tsBase_(tsBase), seq_(firstSeq) {
  pkt_.payload_type = OpusPayloadType;
}

// Returns the bytes sent now, and 0 when the packet was queued, refused by the sink or could not
// be built. drain reports queued packets itself, so the 0 keeps Forward from counting them twice.
std::size_t Downstream::Write(std::span<const std::uint8_t> payload, bool marker, std::uint8_t flags,
                              SessionID source, std::uint16_t sourceSeq, std::uint32_t sourceTimestamp,
                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  pkt_.marker = marker;
  // One counter runs across all speakers and wraps from 65535 to 0. The number is used up even if
  // the packet is dropped further down, so the listener sees a gap as for a lost packet.
  pkt_.sequence = seq_++;
  // A 48 kHz clock started at tsBase when the downstream was created; the
  // speakers' own timestamps only travel in the extension.
  const auto micros = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count());
  // 20 ms after the start is 20000 microseconds, and 20000 * 48 / 1000 gives 960 ticks. The result
  // is cut to 32 bits, the usual wrap of RTP timestamps; the floor of 0 above keeps an earlier
  // `now` from becoming a huge unsigned value.
  pkt_.timestamp = tsBase_ + static_cast<std::uint32_t>(static_cast<std::uint64_t>(micros) * 48 / 1000);
  pkt_.ClearExtensions();
  proto::PutDownMeta(ext_, flags, source, sourceSeq, sourceTimestamp);
  if (!pkt_.SetExtension(extID_, ext_)) return 0;
  pkt_.payload = payload;
  std::size_t sent = 0;
  if (queue_) {
    enqueueLocked();
  } else {
    sent = send(pkt_);
  }
  pkt_.payload = {};
  return sent;
}

std::size_t Downstream::send(const rtc::RtpPacket& packet) {
  if (!sink_->Send(packet)) return 0;
  const std::size_t bytes = packet.header_size() + packet.payload.size();
  if (!counters_) return bytes;
  counters_->packetsDown.fetch_add(1, std::memory_order_relaxed);
  counters_->bytesDown.fetch_add(bytes, std::memory_order_relaxed);
  return bytes;
}

void Downstream::enqueueLocked() {
  auto& q = *queue_;
  if (stopped_ || pkt_.payload.size() > MaxOpusPayload) return;
  if (q.count == q.slots.size()) {  // full: dropped
    if (media_) media_->drop(MediaKind::Voice, DropCause::QueueFull);
    return;
  }
  // The position after the last queued packet: if there were 8 slots, head 6 and count 3 would
  // give (6 + 3) % 8 = 1.
  auto& slot = q.slots[(q.head + q.count) % q.slots.size()];
  slot.packet = pkt_;
  std::copy(pkt_.payload.begin(), pkt_.payload.end(), slot.payload.begin());
  // The copied packet still points at the caller's bytes; it must point at the slot's own copy
  // before Write returns.
  slot.packet.payload = std::span<const std::uint8_t>(slot.payload.data(), pkt_.payload.size());
  ++q.count;
  // At most one drain is posted or running, which keeps packets in order. The shared pointer keeps
  // this object alive until it finishes.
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
        // Cleared under the same lock that saw the queue empty, so a packet queued right after
        // posts a new drain instead of being left waiting.
        q.draining = false;
        return;
      }
      const auto& slot = q.slots[q.head];
      // Copied out because the slot may be overwritten as soon as the lock is released.
      local.packet = slot.packet;
      const auto n = slot.packet.payload.size();
      std::copy_n(slot.payload.begin(), n, local.payload.begin());
      local.packet.payload = std::span<const std::uint8_t>(local.payload.data(), n);
      q.head = (q.head + 1) % q.slots.size();
      --q.count;
    }
    // Sent outside the lock: speakers keep numbering while a packet goes out.
    const auto bytes = send(local.packet);
    if (media_ && bytes > 0) media_->out(MediaKind::Voice, 1, bytes);
  }
}

bool Downstream::StartQueue(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  // Succeeds once at most, and not after Stop. queue_ then stays set, which drain relies on.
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

// Two token buckets that start full. At 200 packets a second, 10 ms add 2 tokens, up to the burst.
// Both are checked before either is charged, so a refused packet costs nothing. A warning comes
// with the first refusal and then at most once every 60 seconds.
UpLimiter::Verdict UpLimiter::allow(std::size_t size, Clock::time_point now) {
  if (lim_.PacketsPerSec <= 0) return {};
  std::lock_guard lock(mu_);
  if (last_ && now > *last_) {
    const double e = std::chrono::duration<double>(now - *last_).count();
    pkts_ = std::min(lim_.PacketBurst, pkts_ + lim_.PacketsPerSec * e);
    if (lim_.BytesPerSec > 0) bytes_ = std::min(lim_.ByteBurst, bytes_ + lim_.BytesPerSec * e);
  }
  // Never moves backwards: an arrival time older than the last adds no tokens and cannot make the
  // same interval count twice.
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

namespace {
// Starts at 1: a sender's Targets made at 0 is never current.
std::atomic<std::uint64_t> generation{1};
}  // namespace

// Acquire pairs with the release in bumpRoutingGeneration: whoever sees the new number also sees
// the changes made before it.
std::uint64_t routingGeneration() noexcept { return generation.load(std::memory_order_acquire); }

void detail::bumpRoutingGeneration() noexcept { generation.fetch_add(1, std::memory_order_acq_rel); }

Routes cleanRoutes(SessionID self, const Routes& routes) {
  Routes out = routes;  // the channel's list is shared, not copied
  for (auto& w : out.Whisper) cleanTargets(w, self);
  return out;
}

// --- Forwarder ---

Forwarder::Forwarder(std::shared_ptr<SessionState> self, std::shared_ptr<const Registry> registry,
                     UpstreamLimit limit, std::shared_ptr<PeerCounters> counters, log::Logger log,
                     std::shared_ptr<MediaMetrics> media)
    : self_(std::move(self)), registry_(std::move(registry)), counters_(std::move(counters)),
      media_(media ? std::move(media) : std::make_shared<MediaMetrics>(nullptr)), log_(std::move(log)),
      limiter_(limit) {
  std::lock_guard lock(mu_);
  resolveLocked(routingGeneration());
}

// The generation is read before the records: a change made meanwhile moves it
// again, and the next packet resolves once more. Buffers keep their capacity,
// so resolving again allocates only when the routes grew.
void Forwarder::resolveLocked(std::uint64_t generation) {
  // Targets hold raw pointers. t.sessions keeps the listeners' session records alive and t.downs
  // the downstreams, so both are replaced together with the list.
  auto& t = targets_;
  t.generation = generation;
  t.routes = self_->routes.load();
  t.sessions = registry_->load();
  t.downs.clear();
  t.list.clear();
  t.self.reset();
  const auto add = [&](const SessionState& s) -> std::optional<Target> {
    auto d = s.down.load();
    if (!d) return std::nullopt;
    Target target{&s, d.get()};
    t.downs.push_back(std::move(d));
    return target;
  };
  // The channel's list may hold the sender: its own voice comes back only as
  // the echo.
  const auto addList = [&](std::size_t index, const auto& ids) {
    // All lists lie end to end in t.list, and list i runs from starts[i] up to starts[i + 1]. With
    // 3 channel listeners, 2 in whisper list 0 and none in list 1, starts begins 0, 3, 5, 5.
    t.starts[index] = t.list.size();
    for (const SessionID id : ids) {
      if (id == self_->id) continue;
      const auto it = t.sessions->find(id);
      if (it == t.sessions->end()) continue;
      if (const auto target = add(*it->second)) t.list.push_back(*target);
    }
  };
  if (t.routes && !t.routes->Blocked) {
    addList(0, t.routes->Channel);
    for (std::size_t w = 0; w < WhisperLists; ++w) addList(w + 1, t.routes->Whisper[w]);
    if (t.routes->Echo) t.self = add(*self_);
  } else {
    for (std::size_t i = 0; i <= WhisperLists; ++i) t.starts[i] = 0;
  }
  t.starts[WhisperLists + 1] = t.list.size();
}

void Forwarder::Forward(const rtc::RtpView& packet, std::uint8_t extID, std::uint8_t expectedPT,
                        Clock::time_point arrival) {
  const auto payload = packet.payload();
  if (packet.payload_type() != expectedPT || payload.size() > MaxOpusPayload) {
    media_->drop(MediaKind::Voice, DropCause::Malformed);
    return;
  }
  // Refused packets leave before the upstream counters; a packet without a route is still counted
  // there and updates lastAudio.
  if (const auto v = limiter_.allow(payload.size(), arrival); !v.allowed) {
    media_->drop(MediaKind::Voice, DropCause::RateLimit);
    if (v.warn) {
      log_.warn("sfu: sender exceeds the upstream rate limit, dropping packets",
                {{"dropped", limiter_.droppedPackets()}});
    }
    return;
  }
  const std::size_t upBytes = packet.header_size() + payload.size();
  counters_->packetsUp.fetch_add(1, std::memory_order_relaxed);
  counters_->bytesUp.fetch_add(upBytes, std::memory_order_relaxed);
  counters_->lastAudio.store(ticks(arrival), std::memory_order_relaxed);
  media_->in(MediaKind::Voice, 1, upBytes);

  proto::UpMeta meta;
  if (extID != 0) {
    if (const auto data = packet.Extension(extID)) meta = proto::ParseUpMeta(*data);
  }
  const bool whisper = (meta.flags & proto::MetaWhisper) != 0;
  // Checked before the index is used: 8 or more would pick a list that starts has no range for.
  if (whisper && meta.whisperIndex >= WhisperLists) {
    media_->drop(MediaKind::Voice, DropCause::Malformed);
    return;
  }
  const bool marker = packet.marker() || (meta.flags & 0x02) != 0;
  const std::uint8_t flags = meta.flags & proto::MetaForwarded;
  const SessionID source = self_->id;
  const auto seq = packet.sequence();
  const auto ts = packet.timestamp();

  Sent sent;
  const auto deliver = [&](const Target& to, std::uint8_t withFlags) {
    // Read for each packet, so going deaf or back needs no new resolve.
    if (to.session->deaf.load(std::memory_order_acquire)) return;
    if (const auto bytes = to.down->Write(payload, marker, withFlags, source, seq, ts, arrival); bytes > 0) {
      ++sent.packets;
      sent.bytes += bytes;
    }
  };
  {
    // Held through delivery, so no other call can resolve again while this one walks the list.
    std::lock_guard lock(mu_);
    if (const auto g = routingGeneration(); g != targets_.generation) resolveLocked(g);
    const auto& t = targets_;
    if (!t.routes || t.routes->Blocked) {
      media_->drop(MediaKind::Voice, DropCause::NoRoute);
      return;
    }
    // List 0 is the channel; whisper index 2 is list 3.
    const std::size_t list = whisper ? meta.whisperIndex + 1u : 0;
    for (std::size_t i = t.starts[list]; i < t.starts[list + 1]; ++i) deliver(t.list[i], flags);
    if (t.self && !whisper) deliver(*t.self, flags | proto::MetaEcho);
  }
  media_->out(MediaKind::Voice, sent.packets, sent.bytes);
}

}  // namespace vorlane::sfu
