/*
 * Tells STUN, DTLS, RTP and RTCP apart by the leading bytes of a datagram, so that they can share
 * one socket, and reads from a STUN binding request the part of the username that names the
 * receiving side.
 */
#include "vorlane/rtc/link.hpp"

#include "vorlane/rtc/stun.hpp"

namespace vorlane::rtc {

std::string_view ToString(Transport t) { return t == Transport::kUdp ? "udp" : "tcp"; }

PacketKind ClassifyPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return PacketKind::kOther;
  const uint8_t b = packet[0];
  if (b <= 3) return PacketKind::kStun;
  if (b >= 20 && b <= 63) return PacketKind::kDtls;
  if (b >= 128 && b <= 191) {
    // RTCP packet types 192-223 sit where RTP keeps marker bit and payload type.
    if (packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223) return PacketKind::kRtcp;
    return PacketKind::kRtp;
  }
  return PacketKind::kOther;  // ZRTP, TURN channels and anything unassigned
}

std::string_view ToString(PacketKind k) {
  switch (k) {
    case PacketKind::kStun: return "stun";
    case PacketKind::kDtls: return "dtls";
    case PacketKind::kRtp: return "rtp";
    case PacketKind::kRtcp: return "rtcp";
    case PacketKind::kOther: break;
  }
  return "other";
}

std::string_view TargetUfrag(std::span<const uint8_t> packet) {
  auto m = stun::Message::Parse(packet);
  if (!m || !m->IsBindingRequest()) return {};
  auto username = m->username();
  if (!username) return {};
  // Without a colon, find returns npos and substr yields the whole username; "abcd:efgh" yields
  // "abcd".
  return username->substr(0, username->find(':'));
}

}  // namespace vorlane::rtc
