/*
 * Sends and receives the RTP of single media tracks. Both write calls of a LocalTrack place the
 * packet in the send path's buffer under the path's lock, and Send then stamps it with the track's
 * identity, encrypts it in place and passes it to the agent. A RemoteTrack hands each arriving
 * packet to a handler that can be swapped at run time.
 */
#include "vorlane/rtc/track.hpp"

#include <algorithm>

#include "peer_internal.hpp"
#include "vorlane/rtc/nack.hpp"

namespace vorlane::rtc {
namespace {

// Writes in network byte order: 0x01020304 is stored as 01 02 03 04.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

std::string_view ToString(MediaKind k) { return k == MediaKind::kVideo ? "video" : "audio"; }

LocalTrack::LocalTrack(std::shared_ptr<detail::SendPath> path, std::string mid, MediaKind kind, uint32_t ssrc,
                       uint8_t payload_type, uint32_t clock_rate)
    : path_(std::move(path)),
      mid_(std::move(mid)),
      kind_(kind),
      ssrc_(ssrc),
      clock_rate_(clock_rate),
      payload_type_(payload_type) {}

bool LocalTrack::Write(const RtpPacket& packet) {
  // A cheap exit before taking the lock; the path's own state is checked under it.
  if (!sending_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(path_->mu);
  if (path_->closed || !path_->srtp) return false;
  auto n = packet.WriteTo(std::span(path_->buffer).first(detail::kMaxSendPacket));
  return n && Send(path_->buffer, *n);
}

bool LocalTrack::WriteRaw(std::span<const uint8_t> packet) {
  // The size check comes before the copy, which would otherwise run past the space reserved for a
  // packet.
  if (!sending_.load(std::memory_order_acquire) || packet.size() > detail::kMaxSendPacket) return false;
  std::lock_guard lock(path_->mu);
  if (path_->closed || !path_->srtp) return false;
  std::copy(packet.begin(), packet.end(), path_->buffer.begin());
  return Send(path_->buffer, packet.size());
}

// The caller holds path_->mu and has checked that srtp is set.
bool LocalTrack::Send(std::span<uint8_t> buffer, size_t length) {
  auto view = RtpView::Parse(buffer.first(length));
  if (!view) return false;
  // Keeps the marker bit and replaces the payload type: E0 with type 111 becomes EF.
  buffer[1] = static_cast<uint8_t>((buffer[1] & 0x80) | (payload_type() & 0x7F));
  PutU32(&buffer[8], ssrc_);
  // The observer sees the rewritten packet before encryption, with the lock held, even if sending
  // then fails.
  if (observer_) observer_(buffer.first(length));
  auto protected_length = path_->srtp->ProtectRtp(buffer, length);
  if (!protected_length || !path_->agent->Send(buffer.first(*protected_length), path_->link)) return false;
  // Counted only after a successful send, and without the bytes encryption adds.
  ++packets_;
  bytes_ += view->header_size() + view->payload().size();
  payload_bytes_ += view->payload().size();
  last_timestamp_ = view->timestamp();
  last_sent_ = path_->now();
  return true;
}

void LocalTrack::SetSendObserver(std::function<void(std::span<const uint8_t>)> observer) {
  std::lock_guard lock(path_->mu);
  observer_ = std::move(observer);
}

LocalTrackStats LocalTrack::stats() const {
  std::lock_guard lock(path_->mu);
  return {mid_, ssrc_, packets_, bytes_, remote_report_, rtt_};
}

RemoteTrack::RemoteTrack(std::string mid, MediaKind kind, uint32_t ssrc, uint8_t payload_type, uint32_t clock_rate,
                         Identity identity)
    : mid_(std::move(mid)),
      kind_(kind),
      ssrc_(ssrc),
      payload_type_(payload_type),
      clock_rate_(clock_rate),
      identity_(std::move(identity)),
      statistics_(ssrc, clock_rate) {}

RemoteTrack::~RemoteTrack() = default;

void RemoteTrack::SetHandler(Handler handler) {
  // An empty handler is stored as null, which makes Deliver drop packets.
  handler_.store(handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr, std::memory_order_release);
}

void RemoteTrack::Deliver(const RtpView& packet, Clock::time_point arrival) {
  // The handler is only loaded, so a packet costs two atomic reference counts
  // and no allocation; a handler replaced meanwhile finishes its call first.
  if (auto handler = handler_.load(std::memory_order_acquire)) (*handler)(packet, arrival);
}

}  // namespace vorlane::rtc
