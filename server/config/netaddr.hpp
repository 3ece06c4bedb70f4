// Which IP addresses the server announces to clients as media candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/config.hpp"

namespace vorlane::config {

using IP = boost::asio::ip::address;

struct Iface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<IP> Addrs;  // IPv4-mapped IPv6 stored as IPv4
};

Result<std::vector<Iface>> SystemInterfaces();

// Addresses of the usable interfaces: up, not excluded, not loopback unless
// includeLoopback; without unspecified, multicast and link-local addresses; IPv4
// before IPv6, each ascending, no duplicates.
std::vector<IP> FilterAddrs(const std::vector<Iface>& ifaces, const std::vector<std::string>& exclude,
                            bool includeLoopback);

// The addresses to announce: public_ips as written, else listen_ip, else the
// filtered interface addresses.
std::vector<IP> CandidateIPs(const Network& n, const std::vector<Iface>& ifaces);

// Whether an interface name matches one of the patterns, case-insensitively.
bool excluded(std::string_view name, const std::vector<std::string>& patterns);

// Glob matching: '*' any run of characters except '/', '?' one such character,
// bracket classes ("[a-z]", "[^0-9]"), backslash escapes. A malformed pattern gives
// an error (and matches nothing).
Result<bool> globMatch(std::string_view pattern, std::string_view name);

// The address as an IPv4 address when it is IPv4-mapped, without a zone.
IP unmap(const IP& ip);

}  // namespace vorlane::config
