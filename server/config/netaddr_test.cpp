/*
 * Checks how the announced addresses are chosen, from the smallest step up: glob matching,
 * exclusion by name, filtering of interfaces, then the precedence of configured addresses over
 * interface ones. The interface lists are written by hand, so the expected vectors fix order as
 * well as content; only the last test reads the machine's own interfaces.
 */
#include "config/netaddr.hpp"

#include <gtest/gtest.h>

namespace vorlane::config {
namespace {

IP ip(const char* s) { return boost::asio::ip::make_address(s); }

TEST(NetAddr, Glob) {
  const struct { const char *pattern, *name; bool match; bool bad; } cases[] = {
      {"docker*", "docker0", true, false},
      {"br-*", "br-1a2b", true, false},
      {"eth?", "eth0", true, false},
      {"eth?", "eth10", false, false},
      {"eth[0-3]", "eth2", true, false},
      {"eth[^0-3]", "eth2", false, false},
      {"a\\*", "a*", true, false},
      {"*", "a/b", false, false},
      {"eth[", "eth0", false, true},
      {"eth\\", "eth0", false, true},
      {"x[", "y", false, true},  // reported even when the name differs early
  };
  for (const auto& c : cases) {
    auto r = globMatch(c.pattern, c.name);
    EXPECT_EQ(!r, c.bad) << c.pattern;
    if (r) {
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
  EXPECT_TRUE(excluded("docker0", {"DOCKER*"}));
  EXPECT_TRUE(excluded("VirtualBox Host-Only Network", {"VirtualBox Host-Only*"}));
  // A malformed pattern such as "[" counts as no match, so it does not exclude the interface.
  EXPECT_FALSE(excluded("eth0", {"[", "docker*"}));
}

TEST(NetAddr, FilterAddrs) {
  const std::vector<Iface> ifaces = {
      {"lo", true, true, {ip("127.0.0.1"), ip("::1")}},
      {"eth0", true, false, {ip("192.0.2.20"), ip("fe80::1"), ip("2001:db8::5"), ip("192.0.2.3")}},
      {"eth1", true, false, {ip("169.254.1.1"), ip("192.0.2.3"), ip("::ffff:198.51.100.7")}},
      {"docker0", true, false, {ip("172.17.0.1")}},
      {"down0", false, false, {ip("203.0.113.1")}},
  };
  const std::vector<std::string> exclude = {"docker*"};
  EXPECT_EQ(FilterAddrs(ifaces, exclude, false),
            (std::vector<IP>{ip("192.0.2.3"), ip("192.0.2.20"), ip("198.51.100.7"), ip("2001:db8::5")}));
  EXPECT_EQ(FilterAddrs(ifaces, exclude, true),
            (std::vector<IP>{ip("127.0.0.1"), ip("192.0.2.3"), ip("192.0.2.20"), ip("198.51.100.7"), ip("::1"),
                             ip("2001:db8::5")}));
}

TEST(NetAddr, CandidateIPs) {
  const std::vector<Iface> ifaces = {{"eth0", true, false, {ip("192.0.2.20")}}};
  Network n;
  n.PublicIPs = {"203.0.113.7", " 203.0.113.7 ", "::ffff:203.0.113.7", "bogus", "2001:db8::1", "198.51.100.1"};
  EXPECT_EQ(CandidateIPs(n, ifaces), (std::vector<IP>{ip("203.0.113.7"), ip("2001:db8::1"), ip("198.51.100.1")}))
      << "written order, duplicates dropped";
  n.PublicIPs.clear();
  n.ListenIP = "198.51.100.9";
  EXPECT_EQ(CandidateIPs(n, ifaces), std::vector<IP>{ip("198.51.100.9")});
  // The unspecified address names no host a client could reach, so the choice falls through to the
  // interfaces.
  n.ListenIP = "0.0.0.0";
  EXPECT_EQ(CandidateIPs(n, ifaces), std::vector<IP>{ip("192.0.2.20")});
}

TEST(NetAddr, SystemInterfacesIncludeLoopback) {
  auto ifaces = SystemInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().text();
  bool sawLoopback = false;
  for (const auto& i : *ifaces) sawLoopback |= i.Loopback;
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace vorlane::config
