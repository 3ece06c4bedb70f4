// The network plan: which local interfaces and addresses carry media, which
// remote addresses the ICE agent accepts, and how public addresses are
// announced when the server sits behind a 1:1 NAT.
//
// Everything here is pure: it works on a list of interfaces handed in, so the
// rules can be checked without the machine's own network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/netaddr.hpp"
#include "sfu/api.hpp"
#include "vorlane/core/error.hpp"
#include "vorlane/rtc/candidate.hpp"
#include "vorlane/rtc/endpoint.hpp"

namespace vorlane::sfu {

using IP = boost::asio::ip::address;

// Interface name patterns never announced when the configuration names none.
const std::vector<std::string>& DefaultExcludeInterfaces();

struct NetPlan {
  bool includeLoopback = false;
  std::optional<IP> listen;  // the one address that carries media, when configured
  bool v4Only = false;       // ListenIP 0.0.0.0: every IPv4 address, no IPv6
  std::vector<std::string> exclude;  // lower-cased glob patterns

  // Whether addresses of the interface may be announced.
  bool keepInterface(std::string_view name) const;
  // Whether a local address carries media.
  bool keepIP(const IP& ip) const;
  // Whether a remote candidate or check from this address is accepted.
  bool remoteIPAllowed(const IP& ip) const;
};

Result<NetPlan> newNetPlan(const EngineConfig& config);

struct LocalAddrs {
  std::vector<IP> all;    // every address of every interface
  std::vector<IP> media;  // the addresses that carry media, in interface order
};
LocalAddrs localAddrs(const NetPlan& plan, const std::vector<config::Iface>& ifaces);

// Trimmed, unmapped, de-duplicated public addresses.
Result<std::vector<IP>> parsePublicIPs(const std::vector<std::string>& list);

// 1:1 NAT rules, IPv4 first: the public addresses of a family that the machine
// does not own itself replace the local host address when one socket of that
// family is bound, and are announced beside the local ones when several are.
std::vector<rtc::NatRule> rewriteRules(const std::vector<IP>& publicIPs, const std::vector<IP>& all,
                                       const std::vector<rtc::Endpoint>& udpAddrs);

// "udp4", "udp6", "tcp4", "tcp6": the networks offered, in that order.
std::vector<std::string> networkTypes(const std::vector<rtc::Endpoint>& udpAddrs, const std::vector<IP>& media,
                                      bool tcpOn);

// The address as the plan compares it: IPv4-mapped IPv6 becomes IPv4, and a
// zone is dropped.
IP addrIP(const IP& ip);

}  // namespace vorlane::sfu
