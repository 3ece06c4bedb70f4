/*
 * Turns the engine's address settings into a plan and applies it. newNetPlan checks the settings
 * and stops at the first bad one; localAddrs then runs the machine's interfaces through
 * keepInterface and keepIP, while remoteIPAllowed judges the other side by the same plan.
 * rewriteRules and networkTypes work on the UDP endpoints and address lists they are given.
 * Nothing is kept between calls except the constant default pattern list.
 */
#include "sfu/netplan.hpp"

#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/trim.hpp>

#include "vorlane/core/quote.hpp"

namespace vorlane::sfu {
namespace {

// Patterns and interface names both pass through here, which makes the matching case-insensitive.
// The cast to unsigned char matters because tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects an unmapped address: an IPv4-mapped 169.254.x.x is IPv6 here and would fail the
// fe80::/10 test.
bool isLinkLocalUnicast(const IP& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254/16
  return ip.to_v6().is_link_local();
}

bool hasZone(const IP& ip) { return ip.is_v6() && ip.to_v6().scope_id() != 0; }

// Addresses that never name one machine's interface: unspecified, multicast
// (link-local and interface-local multicast included) and link-local unicast.
bool neverUsable(const IP& ip) { return ip.is_unspecified() || ip.is_multicast() || isLinkLocalUnicast(ip); }

// ::/96, the deprecated IPv4-compatible form (the unspecified address included).
bool isV4Compatible(const boost::asio::ip::address_v6& v6) {
  const auto b = v6.to_bytes();
  // ::1 passes this test too, as its first twelve bytes are zero, so loopback has to be settled
  // before calling.
  return std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; });
}

// fec0::/10, the withdrawn site-local range.
bool isSiteLocal(const boost::asio::ip::address_v6& v6) {
  const auto b = v6.to_bytes();
  // The mask keeps the top two bits of the second byte: fec0 to feff match, while fe80 (bits 10)
  // does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0xc0;
}

}  // namespace

const std::vector<std::string>& DefaultExcludeInterfaces() {
  static const std::vector<std::string> patterns = {"vEthernet*", "docker*", "br-*",   "veth*",
                                                    "virbr*",     "vmnet*",  "vboxnet*", "VirtualBox Host-Only*"};
  return patterns;
}

IP addrIP(const IP& ip) { return config::unmap(ip); }

Result<NetPlan> newNetPlan(const EngineConfig& config) {
  NetPlan plan;
  plan.includeLoopback = config.IncludeLoopback;
  if (!config.ListenIP.empty()) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(config.ListenIP, ec);
    if (ec) return fail("sfu: invalid ListenIP {}: {}", quote(config.ListenIP), ec.message());
    if (ip.is_v6() && ip.to_v6().is_v4_mapped() && !hasZone(ip)) ip = addrIP(ip);
    if (ip.is_v4() && ip.is_unspecified()) {
      plan.v4Only = true;
    } else if (ip.is_v6() && ip.is_unspecified() && !hasZone(ip)) {
      // All addresses, as with no ListenIP at all.
    } else if (hasZone(ip) || isLinkLocalUnicast(ip) || ip.is_multicast()) {
      return fail("sfu: ListenIP {} cannot carry media", ip.to_string());
    } else {
      plan.listen = ip;
      // Without this, remoteIPAllowed would turn away the loopback peers that such a server is
      // meant for.
      if (ip.is_loopback()) plan.includeLoopback = true;
    }
  }
  // An absent list selects the defaults; a list that is present but empty excludes nothing.
  const auto& patterns = config.ExcludeInterfaces ? *config.ExcludeInterfaces : DefaultExcludeInterfaces();
  for (const auto& p : patterns) {
    auto lowered = lower(p);
    // The match result is ignored and just the error counts. It has to be reported here, because
    // keepInterface treats a failing pattern as one that does not match.
    if (auto ok = config::globMatch(lowered, ""); !ok) {
      return fail("sfu: invalid ExcludeInterfaces pattern {}: {}", quote(p), ok.error().text());
    }
    plan.exclude.push_back(std::move(lowered));
  }
  return plan;
}

bool NetPlan::keepInterface(std::string_view name) const {
  if (listen) return true;
  const auto lowered = lower(name);
  for (const auto& p : exclude) {
    auto m = config::globMatch(p, lowered);
    if (m && *m) return false;
  }
  return true;
}

bool NetPlan::keepIP(const IP& raw) const {
  const IP ip = addrIP(raw);
  // A configured address bypasses the range checks below; newNetPlan has already refused the
  // unusable ones.
  if (listen) return ip == *listen;
  if (neverUsable(ip)) return false;
  // ListenIP 0.0.0.0 asks for IPv4 alone, loopback included.
  if (v4Only && !ip.is_v4()) return false;
  if (ip.is_loopback()) return includeLoopback;
  if (ip.is_v4()) return true;
  const auto v6 = ip.to_v6();
  return !isSiteLocal(v6) && !isV4Compatible(v6);
}

// Looser than keepIP: listen and v4Only play no part, and site-local or IPv4-compatible peers are
// accepted.
bool NetPlan::remoteIPAllowed(const IP& raw) const {
  const IP ip = addrIP(raw);
  if (neverUsable(ip)) return false;
  if (ip.is_v4() && ip.to_v4() == boost::asio::ip::address_v4::broadcast()) return false;
  if (ip.is_loopback()) return includeLoopback;
  return true;
}

LocalAddrs localAddrs(const NetPlan& plan, const std::vector<config::Iface>& ifaces) {
  LocalAddrs out;
  for (const auto& iface : ifaces) {
    const bool carries = iface.Up && (!iface.Loopback || plan.includeLoopback) && plan.keepInterface(iface.Name);
    for (const auto& raw : iface.Addrs) {
      // Unmaps mapped addresses alone, so that a plain IPv6 address keeps its zone in both lists.
      const IP ip = raw.is_v6() && raw.to_v6().is_v4_mapped() ? addrIP(raw) : raw;
      // Recorded before any filtering, so addresses of down or excluded interfaces still count as
      // the machine's own in rewriteRules.
      out.all.push_back(ip);
      if (!carries || !plan.keepIP(ip)) continue;
      // IP equality covers the zone as well.
      if (std::find(out.media.begin(), out.media.end(), ip) == out.media.end()) out.media.push_back(ip);
    }
  }
  // Replaces whatever was collected, even when no interface has the address.
  if (plan.listen) out.media = {*plan.listen};
  return out;
}

Result<std::vector<IP>> parsePublicIPs(const std::vector<std::string>& list) {
  std::vector<IP> out;
  for (const auto& entry : list) {
    const auto text = boost::algorithm::trim_copy(entry);
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(text, ec);
    if (ec) return fail("sfu: invalid public IP {}: {}", quote(entry), ec.message());
    if (!hasZone(ip)) ip = addrIP(ip);
    if (hasZone(ip) || ip.is_unspecified() || ip.is_multicast()) {
      return fail("sfu: public IP {} cannot be advertised", ip.to_string());
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

std::vector<rtc::NatRule> rewriteRules(const std::vector<IP>& publicIPs, const std::vector<IP>& all,
                                       const std::vector<rtc::Endpoint>& udpAddrs) {
  std::vector<rtc::NatRule> rules;
  for (const bool v4 : {true, false}) {
    rtc::NatRule rule;
    bool foreign = false;
    for (const auto& ip : publicIPs) {
      if (ip.is_v4() != v4) continue;
      rule.external.push_back(ip);
      // One foreign address is enough to keep the rule, and the rule then carries the family's
      // local public addresses as well.
      if (std::find(all.begin(), all.end(), ip) == all.end()) foreign = true;
    }
    if (!foreign) continue;  // public addresses the machine owns are announced anyway
    const auto sockets = std::count_if(udpAddrs.begin(), udpAddrs.end(),
                                       [&](const rtc::Endpoint& e) { return e.address.is_v4() == v4; });
    // With no socket of the family there is no host address to replace or to stand beside.
    if (sockets == 0) continue;
    rule.mode = sockets == 1 ? rtc::NatMode::kReplace : rtc::NatMode::kAppend;
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<std::string> networkTypes(const std::vector<rtc::Endpoint>& udpAddrs, const std::vector<IP>& media,
                                      bool tcpOn) {
  std::vector<std::string> out;
  const auto anyUDP = [&](bool v4) {
    return std::any_of(udpAddrs.begin(), udpAddrs.end(), [&](const rtc::Endpoint& e) { return e.address.is_v4() == v4; });
  };
  const auto anyMedia = [&](bool v4) {
    return std::any_of(media.begin(), media.end(), [&](const IP& ip) { return ip.is_v4() == v4; });
  };
  if (anyUDP(true)) out.emplace_back("udp4");
  if (anyUDP(false)) out.emplace_back("udp6");
  if (tcpOn && anyMedia(true)) out.emplace_back("tcp4");
  if (tcpOn && anyMedia(false)) out.emplace_back("tcp6");
  return out;
}

}  // namespace vorlane::sfu
