// Paths between this server and one remote transport address, and the sinks
// that receive what arrives on them.
//
// The UDP mux and the ICE-TCP mux both hand packets to a PacketSink (the ICE
// agent of one peer connection) through a Link: one UDP 5-tuple on one of the
// mux's sockets, or one ICE-TCP connection. A first STUN binding request that
// names a registered ufrag arrives through OnNewPath on a link nobody owns yet;
// the sink checks it and calls Link::Attach to take the path. From then on every
// packet on the path goes to OnPacket, already classified, with no allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "vorlane/rtc/endpoint.hpp"

namespace vorlane::rtc {

enum class Transport : uint8_t { kUdp, kTcp };
std::string_view ToString(Transport t);  // "udp" / "tcp"

// What a packet is, told by its first byte (RFC 7983) and, for RTP and RTCP
// sharing one port, by its second (RFC 5761).
enum class PacketKind : uint8_t { kStun, kDtls, kRtp, kRtcp, kOther };
PacketKind ClassifyPacket(std::span<const uint8_t> packet);
std::string_view ToString(PacketKind k);

class PacketSink;

class Link {
 public:
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Transport transport() const { return transport_; }
  const Endpoint& local() const { return local_; }
  const Endpoint& remote() const { return remote_; }

  // Sends one packet (RFC 4571-framed on TCP). Never blocks and may be called
  // from any thread; false when the packet was dropped (closed link, socket
  // error, full write buffer).
  virtual bool Send(std::span<const uint8_t> packet) = 0;

  // Routes every later packet on this path to sink. A link is attached at most
  // once; false when it was attached, closed or superseded meanwhile. The mux
  // keeps sink alive until the link is closed.
  virtual bool Attach(std::shared_ptr<PacketSink> sink) = 0;

  // Stops routing packets to the sink: a UDP tuple is forgotten, a TCP
  // connection is closed. Idempotent. A packet already being delivered may
  // still reach the sink once.
  virtual void Close() = 0;

  bool closed() const { return closed_.load(std::memory_order_acquire); }

 protected:
  Link(Transport transport, Endpoint local, Endpoint remote)
      : transport_(transport), local_(std::move(local)), remote_(std::move(remote)) {}
  // Marks the link closed; true for the call that closed it.
  bool MarkClosed() { return !closed_.exchange(true, std::memory_order_acq_rel); }

 private:
  const Transport transport_;
  const Endpoint local_;
  const Endpoint remote_;
  std::atomic<bool> closed_{false};
};

class PacketSink {
 public:
  virtual ~PacketSink() = default;

  // A packet on a link attached to this sink. The bytes are valid, and may be
  // changed in place (decryption), only during the call. Runs on a mux thread:
  // must not block.
  virtual void OnPacket(Link& link, PacketKind kind, std::span<uint8_t> packet) = 0;

  // A STUN binding request naming this sink's ufrag on a path not attached to
  // it. The sink answers through link.Send and calls link->Attach to accept the
  // path; a link it does not attach is dropped after the call.
  virtual void OnNewPath(const std::shared_ptr<Link>& link, std::span<uint8_t> stun) = 0;
};

// The local ufrag a STUN binding request is addressed to: the part of its
// USERNAME before the colon. Empty when packet is not a well-formed binding
// request with a USERNAME.
std::string_view TargetUfrag(std::span<const uint8_t> packet);

}  // namespace vorlane::rtc
