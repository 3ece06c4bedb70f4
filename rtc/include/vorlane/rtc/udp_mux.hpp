// Single-port UDP mux: every peer connection's UDP traffic on one port, over
// one socket per media address.
//
// Each socket has its own receive thread that reads datagrams in batches
// (recvmmsg) and routes them by 5-tuple to the PacketSink attached to that
// tuple. A datagram from an unknown tuple is routed only when it is a STUN
// binding request whose USERNAME names a registered ufrag (the sink then
// decides whether to attach the tuple); everything else from unknown tuples is
// dropped. A STUN binding request for another registered ufrag on a known tuple
// (a new connection from the same client socket) is offered to that ufrag's
// sink, which takes the tuple over when it attaches it, but only once the
// tuple's owner is unregistered or has received nothing for takeover_silence.
//
// Sends made by a sink while it handles a received batch (a forwarded
// packet's copies, STUN answers) are deferred: copied into the receive
// thread's send queue and written with one sendmmsg per socket when the
// batch has been handled or the queue is full. Link::Send then reports a
// datagram the socket later refuses as sent (the mux counts it in
// send_failed). DeferSends gives other threads the same behaviour.
//
// Several sockets may serve one address (UdpSocket::BindGroup, SO_REUSEPORT):
// the kernel keeps each remote 5-tuple on one socket of the group, and each
// socket has its own receive thread, so the connections of one address are
// spread over as many threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"
#include "vorlane/rtc/endpoint.hpp"
#include "vorlane/rtc/link.hpp"

namespace vorlane::rtc {

struct UdpSocketOptions {
  int buffer_bytes = 4 << 20;  // receive and send buffer each
  bool reuse_address = false;  // SO_REUSEADDR, for a wildcard socket sharing the port with specific ones
  bool reuse_port = false;     // SO_REUSEPORT: a group of sockets on one address (see BindGroup)
};

// One bound UDP socket (IPv6 sockets are IPv6-only). Movable, closes on destruction.
class UdpSocket {
 public:
  // Binds at address:port; port 0 picks a free port.
  static Result<UdpSocket> Bind(const Endpoint& at, const UdpSocketOptions& options = {});
  // Binds `count` sockets at one address with SO_REUSEPORT (port 0: a port
  // no other group holds); the kernel spreads remote 5-tuples over them and
  // keeps each on one socket. A count of 1 is a plain Bind.
  static Result<std::vector<UdpSocket>> BindGroup(const Endpoint& at, size_t count, UdpSocketOptions options = {});

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();

  const Endpoint& local() const { return local_; }
  int release();  // gives up ownership of the descriptor

 private:
  UdpSocket(int fd, Endpoint local) : fd_(fd), local_(std::move(local)) {}
  int fd_ = -1;
  Endpoint local_;
};

struct UdpMuxOptions {
  size_t batch = 32;          // datagrams per recvmmsg call
  size_t max_datagram = 1500; // longer datagrams are counted and dropped
  std::chrono::milliseconds takeover_silence{3000};
};

struct UdpMuxStats {
  uint64_t received = 0;        // datagrams read
  uint64_t delivered = 0;       // handed to a sink
  uint64_t dropped_unknown = 0; // from an unknown tuple and not a STUN request for a registered ufrag
  uint64_t dropped_oversize = 0;
  uint64_t send_failed = 0;     // dropped because the socket refused them (full buffer, error)
};

class UdpMux {
 public:
  // Takes the sockets and starts one receive thread per socket.
  explicit UdpMux(std::vector<UdpSocket> sockets, UdpMuxOptions options = {});
  ~UdpMux();  // Close()
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;

  // The sockets' local addresses, in the order given.
  std::vector<Endpoint> LocalAddresses() const;

  // Routes first STUN binding requests addressed to ufrag to sink.
  Result<void> Register(std::string_view ufrag, std::shared_ptr<PacketSink> sink);
  void Unregister(std::string_view ufrag);

  // Stops the receive threads and refuses every later send. Idempotent. The
  // descriptors close once the last in-flight send on them returns.
  void Close();

  UdpMuxStats stats() const;

  // Sends datagrams of many links with one sendmmsg per socket. Not thread-safe:
  // one batch per sending thread. Packets are referenced, not copied: they must
  // stay valid until Flush returns. Links that are not UDP links of a UdpMux
  // are sent one by one.
  class Batch {
   public:
    explicit Batch(size_t capacity = 64);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Queues one packet; flushes first when the batch is full.
    void Add(Link& link, std::span<const uint8_t> packet);
    // Sends everything queued; returns how many datagrams were sent.
    size_t Flush();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // While one lives on a thread, UDP sends of that thread are deferred as
  // on a receive thread; they leave when the outermost one ends. Nestable.
  class DeferSends {
   public:
    DeferSends();
    ~DeferSends();
    DeferSends(const DeferSends&) = delete;
    DeferSends& operator=(const DeferSends&) = delete;
  };

  struct Core;  // shared with the links and receive threads

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vorlane::rtc
