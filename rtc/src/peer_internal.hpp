// What the local tracks of one connection share: the send lock, the outgoing
// SRTP context, the ICE agent whose selected path carries the packets, and one
// buffer that every packet is laid out and encrypted in.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "vorlane/rtc/ice.hpp"
#include "vorlane/rtc/srtp.hpp"

namespace vorlane::rtc::detail {

// Largest RTP or RTCP packet we send, before encryption.
inline constexpr size_t kMaxSendPacket = 1500;

struct SendPath {
  std::function<std::chrono::steady_clock::time_point()> now;

  std::mutex mu;
  // Under mu.
  std::shared_ptr<SrtpSession> srtp;  // null until DTLS keyed it, and after close
  std::shared_ptr<IceAgent> agent;
  IceAgent::SelectedLinkCache link;
  bool closed = false;
  std::array<uint8_t, kMaxSendPacket + kSrtpMaxTrailer> buffer{};

  // Encrypts the RTCP compound in buffer[0, length) and sends it; under mu.
  bool SendRtcpLocked(size_t length) {
    if (closed || !srtp) return false;
    auto n = srtp->ProtectRtcp(buffer, length);
    return n && agent->Send(std::span(buffer).first(*n), link);
  }
};

}  // namespace vorlane::rtc::detail
