// ICE-TCP passive mux (RFC 6544 tcptype passive, RFC 4571 framing): clients
// connect to us, and every connection becomes one Link.
//
// Connections come from the mux's own listeners or are handed over by a port
// multiplexer that already read their first bytes. A connection must send a
// framed STUN binding request within the first-STUN time-out or it is closed.
// The request's USERNAME names the local ufrag whose sink gets the connection
// (PacketSink::OnNewPath); a connection that no sink attaches, for example one
// naming an unknown ufrag, is closed after the unknown-user time-out. Each
// connection buffers at most write_buffer_bytes of outgoing frames and drops
// packets beyond that instead of growing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorlane/core/error.hpp"
#include "vorlane/rtc/endpoint.hpp"
#include "vorlane/rtc/link.hpp"

namespace vorlane::rtc {

struct TcpMuxOptions {
  std::chrono::milliseconds first_stun_timeout{5000};
  std::chrono::milliseconds unknown_user_timeout{30000};
  size_t write_buffer_bytes = 4 << 20;
  // A packet that waited this long to be written is dropped: late voice is
  // useless, and the queue of a congested receiver must not grow into
  // seconds of delay. The kernel keeps at most about write_chunk_bytes
  // unsent (TCP_NOTSENT_LOWAT), and each write takes at most that much.
  std::chrono::milliseconds max_queue_delay{200};
  size_t write_chunk_bytes = 16 * 1024;
};

struct TcpMuxStats {
  uint64_t connections = 0;        // open now
  uint64_t accepted = 0;           // taken from listeners or handed over, in total
  uint64_t closed_no_stun = 0;     // no binding request first, or none in time
  uint64_t closed_unattached = 0;  // no sink took the connection in time
  uint64_t write_dropped = 0;      // packets dropped: a full write buffer, or too long in it
};

class TcpMux {
 public:
  // All socket work runs on executor (through one strand per connection).
  explicit TcpMux(boost::asio::any_io_executor executor, TcpMuxOptions options = {});
  ~TcpMux();  // Close()
  TcpMux(const TcpMux&) = delete;
  TcpMux& operator=(const TcpMux&) = delete;

  // Listens at address:port (port 0 picks one) and accepts from there; returns
  // the bound address. An unspecified IPv6 address accepts both families.
  Result<Endpoint> Listen(const Endpoint& at);

  // Takes over a connection accepted elsewhere. already_read holds the bytes
  // read from it before (the start of its framed stream).
  void Handoff(boost::asio::ip::tcp::socket socket, std::vector<uint8_t> already_read);

  // Hands connections whose first binding request names ufrag to sink.
  Result<void> Register(std::string_view ufrag, std::shared_ptr<PacketSink> sink);
  void Unregister(std::string_view ufrag);

  // Closes the listeners and every connection, and refuses later hand-overs.
  // Idempotent. The sockets close on the executor shortly after.
  void Close();

  TcpMuxStats stats() const;

  struct Core;  // shared with connections and accept loops

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vorlane::rtc
