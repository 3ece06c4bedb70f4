// A transport address: IP address and port. UDP and TCP paths both carry one
// per side; which protocol is meant is said by the owner (see link.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace vorlane::rtc {

struct Endpoint {
  boost::asio::ip::address address;
  uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

  // "192.0.2.1:5000" or "[2001:db8::1]:5000".
  std::string ToString() const;
};

// Returns addr with an IPv4-mapped IPv6 address (::ffff:a.b.c.d) turned into plain IPv4.
boost::asio::ip::address Unmap(const boost::asio::ip::address& addr);

}  // namespace vorlane::rtc

template <>
struct std::hash<vorlane::rtc::Endpoint> {
  size_t operator()(const vorlane::rtc::Endpoint& e) const noexcept {
    return std::hash<boost::asio::ip::address>()(e.address) * 31 + e.port;
  }
};
