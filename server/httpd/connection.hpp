// One accepted TCP connection as handlers and the certificate provider see it:
// who the peer is, the TLS session, and the fingerprint of the certificate the
// TLS handshake sent on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct ssl_st;  // OpenSSL's SSL

namespace vorlane::httpd {

namespace detail {
struct ConnectionAccess;
}

class Connection {
 public:
  Connection(uint64_t id, std::string remoteAddress, uint16_t remotePort, uint16_t localPort);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Unique per server, in accept order.
  uint64_t id() const noexcept { return id_; }
  // The peer's IP address as the socket reports it ("203.0.113.5", "2001:db8::1",
  // "::ffff:203.0.113.5" on a dual-stack listener).
  const std::string& remoteAddress() const noexcept { return remoteAddress_; }
  uint16_t remotePort() const noexcept { return remotePort_; }
  // "203.0.113.5:41000" or "[2001:db8::1]:41000".
  std::string remoteEndpoint() const;
  uint16_t localPort() const noexcept { return localPort_; }

  // The connection's TLS session; null for requests made without a network
  // connection (Request::make). Valid as long as this object.
  ssl_st* ssl() const noexcept { return ssl_; }

  // Slot for the certificate provider: its certificate callback records here which
  // certificate it served on this connection, and handlers read it back. A later
  // handshake on the same connection replaces the value.
  void setServedFingerprint(std::string fingerprint);
  std::string servedFingerprint() const;

 private:
  friend struct detail::ConnectionAccess;

  const uint64_t id_;
  const std::string remoteAddress_;
  const uint16_t remotePort_;
  const uint16_t localPort_;
  ssl_st* ssl_ = nullptr;
  mutable std::mutex mu_;
  std::string fingerprint_;
};

// Moments in a connection's life reported to Options::connectionHook.
enum class ConnectionEvent {
  opened,    // accepted or handed in, before the TLS handshake
  upgraded,  // switched to the WebSocket protocol
  closed,    // the server is done with it
};

// The connection that owns the TLS session `ssl`, for code running inside OpenSSL
// callbacks of the server's SSL_CTX (the certificate callback during a handshake).
// Null for sessions that no httpd server created.
Connection* ConnectionOf(const ssl_st* ssl) noexcept;

}  // namespace vorlane::httpd
