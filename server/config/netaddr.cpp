/*
 * Works out which IP addresses the server announces and matches interface names against glob
 * patterns. CandidateIPs picks the source in order: configured public addresses, then the listen
 * address, then the interfaces through FilterAddrs. SystemInterfaces gathers an interface list
 * from the operating system, but the selection takes its list as an argument and so runs on any.
 * Addresses go through unmap before they are compared, which lets one IPv4 address in two
 * spellings count once.
 */
#include "config/netaddr.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <boost/algorithm/string/trim.hpp>

namespace vorlane::config {
namespace asio = boost::asio;

IP unmap(const IP& ip) {
  if (!ip.is_v6()) return ip;
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return asio::ip::address_v6(v6.to_bytes());  // drops the zone
}

namespace {

bool isLinkLocalUnicast(const IP& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254/16
  return ip.to_v6().is_link_local();
}

// Reads one bracket class at pattern[i] (just after '['); sets i past ']'.
Result<bool> matchClass(std::string_view p, size_t& i, char c) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return fail("syntax error in pattern");
    // A ] in first place does not close the class but reaches readChar, which refuses it: [] is an
    // error, and a literal ] or - needs a backslash.
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    auto readChar = [&]() -> Result<char> {
      if (i >= p.size() || p[i] == '-' || p[i] == ']') return fail("syntax error in pattern");
      if (p[i] == '\\') {
        ++i;
        if (i >= p.size()) return fail("syntax error in pattern");
      }
      return p[i++];
    };
    auto lo = readChar();
    if (!lo) return std::unexpected(lo.error());
    char hi = *lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      auto h = readChar();
      if (!h) return std::unexpected(h.error());
      hi = *h;
    }
    // A single character is a range with equal ends; a reversed range such as c-a matches nothing
    // but is not an error. Reading goes on after a match so that i ends up past the closing
    // bracket.
    if (*lo <= c && c <= hi) matched = true;
  }
  return matched != negated;
}

// Checks that the rest of a pattern is well formed (used once matching has failed,
// so a bad pattern is reported however the name looked).
Result<> checkPattern(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return fail("syntax error in pattern");
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      if (auto r = matchClass(p, i, '\0'); !r) return std::unexpected(r.error());
    } else {
      ++i;
    }
  }
  return {};
}

bool matchHere(std::string_view p, std::string_view s, bool& bad) {
  size_t pi = 0, si = 0;
  while (pi < p.size()) {
    const char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return s.substr(si).find('/') == std::string_view::npos;
      // Tries each length for the star, starting with none, and stops at a slash. For a*b against
      // axb, b fails at x and then matches at k = 2.
      for (size_t k = si; k <= s.size(); ++k) {
        if (matchHere(p.substr(pi), s.substr(k), bad)) return true;
        if (bad) return false;
        if (k < s.size() && s[k] == '/') break;
      }
      return false;
    }
    if (si >= s.size()) return false;
    if (pc == '?') {
      if (s[si] == '/') return false;
      ++pi;
      ++si;
    } else if (pc == '[') {
      ++pi;
      auto r = matchClass(p, pi, s[si]);
      if (!r) {
        bad = true;
        return false;
      }
      if (!*r) return false;
      ++si;
    } else if (pc == '\\') {
      if (pi + 1 >= p.size()) {
        bad = true;
        return false;
      }
      if (p[pi + 1] != s[si]) return false;
      pi += 2;
      ++si;
    } else {
      if (pc != s[si]) return false;
      ++pi;
      ++si;
    }
  }
  return si == s.size();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<bool> globMatch(std::string_view pattern, std::string_view name) {
  bool bad = false;
  const bool m = matchHere(pattern, name, bad);
  if (bad) return fail("syntax error in pattern");
  // matchHere stops at the first mismatch, so eth[ against lo returns false without reaching the
  // bracket; checking the whole pattern makes it an error whatever the name.
  if (auto ok = checkPattern(pattern); !ok) return std::unexpected(ok.error());
  return m;
}

bool excluded(std::string_view name, const std::vector<std::string>& patterns) {
  const std::string n = lower(name);
  for (const auto& p : patterns) {
    // Both sides are lower-cased, so vEthernet* matches VETHERNET0. A malformed pattern excludes
    // nothing here.
    auto m = globMatch(lower(p), n);
    if (m && *m) return true;
  }
  return false;
}

Result<std::vector<Iface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("list interfaces: {}", std::strerror(errno));
  std::vector<Iface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs can yield several entries for one interface, so entries with the same name are
    // merged into the slot where that name first appeared.
    auto [it, fresh] = index.try_emplace(a->ifa_name, out.size());
    if (fresh) {
      out.push_back(Iface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
    }
    Iface& iface = out[it->second];
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      iface.Addrs.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      iface.Addrs.push_back(unmap(asio::ip::address_v6(bytes)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<IP> FilterAddrs(const std::vector<Iface>& ifaces, const std::vector<std::string>& exclude,
                            bool includeLoopback) {
  std::vector<IP> out;
  for (const auto& iface : ifaces) {
    if (!iface.Up || excluded(iface.Name, exclude)) continue;
    if (iface.Loopback && !includeLoopback) continue;
    for (const auto& raw : iface.Addrs) {
      const IP ip = unmap(raw);
      if (ip.is_unspecified() || ip.is_multicast() || isLinkLocalUnicast(ip)) continue;
      if (ip.is_loopback() && !includeLoopback) continue;
      out.push_back(ip);
    }
  }
  // IPv4 goes first, then ascending order; unique drops only neighbours, so it depends on this
  // sort.
  std::sort(out.begin(), out.end(), [](const IP& a, const IP& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<IP> CandidateIPs(const Network& n, const std::vector<Iface>& ifaces) {
  if (!n.PublicIPs.empty()) {
    // Entries that do not parse are skipped, and the configured order is kept. The result is
    // returned even when empty, without falling back to the interfaces.
    std::vector<IP> out;
    for (const auto& entry : n.PublicIPs) {
      boost::system::error_code ec;
      const IP ip = asio::ip::make_address(boost::algorithm::trim_copy(entry), ec);
      if (ec) continue;
      const IP plain = unmap(ip);
      if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(plain);
    }
    return out;
  }
  if (!n.ListenIP.empty()) {
    boost::system::error_code ec;
    const IP ip = asio::ip::make_address(n.ListenIP, ec);
    if (!ec && !unmap(ip).is_unspecified()) return {unmap(ip)};
  }
  return FilterAddrs(ifaces, n.ExcludeInterfaces, n.IncludeLoopback);
}

}  // namespace vorlane::config
