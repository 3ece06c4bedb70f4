/*
 * Checks the network plan in two stages. The NetPlan tests feed hand-made settings and interface
 * lists to the pure functions and compare whole results, mostly from tables; a few go on to the
 * engine constructor to see that bad settings are refused with the exact message. The Binding
 * tests then open real sockets on loopback and check which addresses are bound, what is logged,
 * and that ports are given back after a failure or a Close.
 */
#include "sfu/netplan.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/capture.hpp"

#include "sfu/engine_internal.hpp"
#include "vorlane/rtc/udp_mux.hpp"

namespace vorlane::sfu {
namespace {

// Uses the throwing overload of make_address, so a mistyped literal fails the test instead of
// yielding an unspecified address.
IP ip(const char* s) { return boost::asio::ip::make_address(s); }

// Text makes failures readable and also tells a mapped address from its IPv4 form.
std::vector<std::string> texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const auto& a : ips) out.push_back(a.to_string());
  return out;
}

EngineConfig withListen(std::string listen) {
  EngineConfig c;
  c.ListenIP = std::move(listen);
  return c;
}

// Runs each ListenIP through newNetPlan and checks the three plan fields it can set, or the
// complete error text.
TEST(NetPlan, ListenIPVariants) {
  struct Case {
    std::string listen;
    std::optional<std::string> want;  // the single media address, if any
    bool v4Only;
    bool loopback;
    std::string error;  // empty: accepted
  };
  // Besides plain addresses the table covers the forms that change on the way: a mapped address
  // comes back as IPv4, "::" gives the same plan as no setting, and a zone is refused even on an
  // otherwise usable address.
  const std::vector<Case> cases = {
      {"", std::nullopt, false, false, ""},
      {"0.0.0.0", std::nullopt, true, false, ""},
      {"::", std::nullopt, false, false, ""},
      {"127.0.0.1", "127.0.0.1", false, true, ""},
      {"::1", "::1", false, true, ""},
      {"192.0.2.7", "192.0.2.7", false, false, ""},
      {"::ffff:192.0.2.7", "192.0.2.7", false, false, ""},
      {"2001:db8::5", "2001:db8::5", false, false, ""},
      {"fe80::1", std::nullopt, false, false, "sfu: ListenIP fe80::1 cannot carry media"},
      {"2001:db8::1%1", std::nullopt, false, false, "sfu: ListenIP 2001:db8::1%1 cannot carry media"},
      {"169.254.3.4", std::nullopt, false, false, "sfu: ListenIP 169.254.3.4 cannot carry media"},
      {"224.0.0.1", std::nullopt, false, false, "sfu: ListenIP 224.0.0.1 cannot carry media"},
      {"ff02::1", std::nullopt, false, false, "sfu: ListenIP ff02::1 cannot carry media"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto plan = newNetPlan(withListen(c.listen));
    // A refused case ends here, because a failed result holds no plan to inspect.
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().text();
    // Comparing optionals checks presence and value at once: an unexpected listen address fails
    // just as a wrong one does.
    EXPECT_EQ(plan->listen ? std::optional(plan->listen->to_string()) : std::nullopt, c.want);
    EXPECT_EQ(plan->v4Only, c.v4Only);
    EXPECT_EQ(plan->includeLoopback, c.loopback);
  }
  auto bad = newNetPlan(withListen("not-an-ip"));
  ASSERT_FALSE(bad);
  // The text after the colon comes from the address parser, so the test pins the prefix alone.
  EXPECT_TRUE(bad.error().text().starts_with("sfu: invalid ListenIP \"not-an-ip\": ")) << bad.error().text();
}

// Goes from the defaults to an empty list, custom globs, a ListenIP and a malformed pattern,
// reusing one config, so each step builds on the fields left by the one before.
TEST(NetPlan, ExcludePatterns) {
  EngineConfig c;
  auto plan = newNetPlan(c).value();
  EXPECT_EQ(plan.exclude.size(), 8u);
  // The default is written with capitals; finding it lower-cased shows that the plan stores folded
  // patterns.
  EXPECT_EQ(plan.exclude.back(), "virtualbox host-only*");
  for (const char* name : {"docker0", "vethab12", "br-1234", "virbr0", "vmnet8", "vboxnet0", "vEthernet (WSL)",
                           "VirtualBox Host-Only Network"}) {
    EXPECT_FALSE(plan.keepInterface(name)) << name;
  }
  EXPECT_TRUE(plan.keepInterface("eth0"));
  EXPECT_TRUE(plan.keepInterface("br0"));  // only "br-*" is a bridge of the defaults

  // Present but empty, which differs from the unset list above: docker0 is now kept.
  c.ExcludeInterfaces = std::vector<std::string>{};
  plan = newNetPlan(c).value();
  EXPECT_TRUE(plan.keepInterface("docker0"));

  // Here "?" takes exactly one character and "[0-9]" one digit: wlan0 matches, while wlan has
  // nothing left for the digit. "Docker*" against DOCKER1 shows that both sides are folded.
  c.ExcludeInterfaces = std::vector<std::string>{"Docker*", "wl?n[0-9]"};
  plan = newNetPlan(c).value();
  EXPECT_FALSE(plan.keepInterface("docker0"));
  EXPECT_FALSE(plan.keepInterface("DOCKER1"));
  EXPECT_FALSE(plan.keepInterface("wlan0"));
  EXPECT_TRUE(plan.keepInterface("wlan"));
  EXPECT_TRUE(plan.keepInterface("eth0"));

  // With a ListenIP every interface is kept: the address alone decides.
  c.ListenIP = "192.0.2.1";
  EXPECT_TRUE(newNetPlan(c).value().keepInterface("docker0"));

  // The listen address has to go again, so that the config differs from an accepted one by the bad
  // pattern alone.
  c.ListenIP.clear();
  // The valid first pattern shows that checking goes on past it, and the message quotes the bad
  // one as written, not lower-cased.
  c.ExcludeInterfaces = std::vector<std::string>{"eth*", "Bad["};
  auto bad = newNetPlan(c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("sfu: invalid ExcludeInterfaces pattern \"Bad[\": ")) << bad.error().text();
}

// The three flags of a case are the answers of three plans: the default one, one with loopback,
// and one limited to IPv4 with loopback.
TEST(NetPlan, WhichLocalAddressesCarryMedia) {
  struct Case {
    const char* addr;
    bool plain, loopback, v4Only;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", true, true, true},
      {"::ffff:192.0.2.1", true, true, true},
      {"2001:db8::1", true, true, false},
      {"fc00::1", true, true, false},        // unique local addresses are announced
      {"fec0::1", false, false, false},      // site-local never
      {"::192.0.2.1", false, false, false},  // IPv4-compatible never
      {"127.0.0.1", false, true, true},
      {"::1", false, true, false},
      {"0.0.0.0", false, false, false},
      {"::", false, false, false},
      {"169.254.0.1", false, false, false},
      {"fe80::1", false, false, false},
      {"224.0.0.1", false, false, false},
      {"239.1.1.1", false, false, false},
      {"ff01::1", false, false, false},
      {"ff02::1", false, false, false},
  };
  NetPlan plain;
  NetPlan loopback;
  loopback.includeLoopback = true;
  NetPlan v4Only;
  v4Only.v4Only = true;
  v4Only.includeLoopback = true;
  for (const auto& c : cases) {
    EXPECT_EQ(plain.keepIP(ip(c.addr)), c.plain) << c.addr;
    EXPECT_EQ(loopback.keepIP(ip(c.addr)), c.loopback) << c.addr;
    EXPECT_EQ(v4Only.keepIP(ip(c.addr)), c.v4Only) << c.addr;
  }
  NetPlan listen;
  listen.listen = ip("192.0.2.7");
  EXPECT_TRUE(listen.keepIP(ip("192.0.2.7")));
  // The argument is unmapped before it is compared, so the mapped form of the listen address is
  // the same address.
  EXPECT_TRUE(listen.keepIP(ip("::ffff:192.0.2.7")));
  EXPECT_FALSE(listen.keepIP(ip("192.0.2.8")));
}

TEST(NetPlan, WhichRemoteAddressesAreAccepted) {
  struct Case {
    const char* addr;
    bool plain, loopback;
  };
  const std::vector<Case> cases = {
      {"198.51.100.4", true, true},      {"::ffff:198.51.100.4", true, true}, {"2001:db8::9", true, true},
      {"10.0.0.1", true, true},          {"255.255.255.255", false, false},   {"224.0.0.251", false, false},
      {"ff02::fb", false, false},        {"ff01::1", false, false},           {"169.254.10.10", false, false},
      {"fe80::1234", false, false},      {"0.0.0.0", false, false},           {"::", false, false},
      {"127.0.0.1", false, true},        {"::1", false, true},
  };
  NetPlan plain;
  NetPlan loopback;
  loopback.includeLoopback = true;
  for (const auto& c : cases) {
    EXPECT_EQ(plain.remoteIPAllowed(ip(c.addr)), c.plain) << c.addr;
    EXPECT_EQ(loopback.remoteIPAllowed(ip(c.addr)), c.loopback) << c.addr;
  }
}

std::vector<config::Iface> machine() {
  return {
      {"lo", true, true, {ip("127.0.0.1"), ip("::1")}},
      {"eth0", true, false, {ip("192.0.2.10"), ip("fe80::1"), ip("2001:db8::10"), ip("fec0::3")}},
      {"docker0", true, false, {ip("172.17.0.1")}},
      {"wlan0", false, false, {ip("198.51.100.1")}},  // down
      {"eth1", true, false, {ip("192.0.2.10"), ip("203.0.113.9")}},
  };
}

// Runs newNetPlan and localAddrs together on the same machine, so that the settings alone explain
// the differences. The order of the media list is checked too.
TEST(NetPlan, LocalAddresses) {
  struct Case {
    const char* name;
    EngineConfig config;
    std::vector<std::string> media;
  };
  const auto loop = [] {
    EngineConfig c;
    c.IncludeLoopback = true;
    return c;
  }();
  const auto noExclude = [] {
    EngineConfig c;
    // Engages the optional with an empty vector; leaving it unset would bring the default patterns
    // back.
    c.ExcludeInterfaces.emplace();
    return c;
  }();
  const std::vector<Case> cases = {
      {"defaults", {}, {"192.0.2.10", "2001:db8::10", "203.0.113.9"}},
      {"loopback included", loop, {"127.0.0.1", "::1", "192.0.2.10", "2001:db8::10", "203.0.113.9"}},
      {"explicitly empty exclude list", noExclude, {"192.0.2.10", "2001:db8::10", "172.17.0.1", "203.0.113.9"}},
      {"ListenIP 0.0.0.0", withListen("0.0.0.0"), {"192.0.2.10", "203.0.113.9"}},
      {"ListenIP ::", withListen("::"), {"192.0.2.10", "2001:db8::10", "203.0.113.9"}},
      {"ListenIP 127.0.0.1", withListen("127.0.0.1"), {"127.0.0.1"}},
      {"ListenIP on no interface", withListen("192.0.2.99"), {"192.0.2.99"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = newNetPlan(c.config).value();
    const auto addrs = localAddrs(plan, machine());
    EXPECT_EQ(texts(addrs.media), c.media);
    // The full list does not depend on the plan: 2 + 4 + 1 + 1 + 2 addresses, with the repeated
    // one counted twice.
    EXPECT_EQ(addrs.all.size(), 10u);
  }
}

// Each interface fails for a different reason: loopback, an excluded name, and a link-local
// address.
TEST(NetPlan, MachineWithOnlyExcludedAddressesHasNoMedia) {
  const std::vector<config::Iface> ifaces = {
      {"lo", true, true, {ip("127.0.0.1")}},
      {"docker0", true, false, {ip("172.17.0.1")}},
      {"eth0", true, false, {ip("fe80::1")}},
  };
  EXPECT_TRUE(localAddrs(newNetPlan({}).value(), ifaces).media.empty());
  EngineConfig c;
  // Needed to reach the address check's message, since a config without an executor is refused
  // with an error of its own.
  c.Executor = boost::asio::system_executor();
  auto e = detail::NewWithInterfaces(c, ifaces);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "sfu: no usable local address for media");
}

// Each case spoils one setting of an otherwise accepted config, so the exact error shows which
// check refused it.
TEST(NetPlan, ConstructorRefusesBadSettingsBeforeBinding) {
  struct Case {
    EngineConfig config;
    std::string error;
  };
  auto base = [] {
    EngineConfig c;
    c.Executor = boost::asio::system_executor();
    return c;
  };
  // Every entry is pushed first and then changed through back(), which has to happen before the
  // next push.
  std::vector<Case> cases;
  cases.push_back({base(), ""});
  cases.back().config.UDPPort = 70000;
  cases.back().error = "sfu: invalid port (udp 70000, tcp 0)";
  cases.push_back({base(), "sfu: invalid port (udp 0, tcp 65536)"});
  // 65536 is the first value that no longer fits a 16-bit port; the message names both ports,
  // whichever one is wrong.
  cases.back().config.TCPPort = 65536;
  cases.push_back({base(), "sfu: invalid port (udp -5, tcp 0)"});
  cases.back().config.UDPPort = -5;
  cases.push_back({base(), "sfu: public IP 0.0.0.0 cannot be advertised"});
  cases.back().config.PublicIPs = {"0.0.0.0"};
  cases.push_back({base(), "sfu: ListenIP 224.0.0.1 cannot carry media"});
  cases.back().config.ListenIP = "224.0.0.1";
  // The one case that does not start from base(), because base() supplies the executor.
  cases.push_back({EngineConfig{}, "sfu: EngineConfig needs an executor"});
  for (const auto& c : cases) {
    // machine() has usable addresses, so the refusal cannot come from an empty media list.
    auto e = detail::NewWithInterfaces(c.config, machine());
    ASSERT_FALSE(e) << c.error;
    EXPECT_EQ(e.error().text(), c.error);
  }
}

TEST(NetPlan, PublicIPs) {
  auto ok = parsePublicIPs({" 203.0.113.1 ", "203.0.113.1", "::ffff:203.0.113.2", "2001:db8::7", "203.0.113.2"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(texts(*ok), (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "2001:db8::7"}));
  EXPECT_TRUE(parsePublicIPs({}).value().empty());

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"0.0.0.0", "sfu: public IP 0.0.0.0 cannot be advertised"},
      {"::", "sfu: public IP :: cannot be advertised"},
      {"224.0.0.1", "sfu: public IP 224.0.0.1 cannot be advertised"},
      {"ff0e::1", "sfu: public IP ff0e::1 cannot be advertised"},
      {"2001:db8::1%2", "sfu: public IP 2001:db8::1%2 cannot be advertised"},
  };
  for (const auto& [in, want] : bad) {
    // The valid address in front shows that one bad entry fails the whole list; no partial result
    // comes back.
    auto r = parsePublicIPs({"203.0.113.1", in});
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), want);
  }
  // Entries are parsed as address literals and not looked up, so a host name is an error.
  auto r = parsePublicIPs({"example.org"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("sfu: invalid public IP \"example.org\": ")) << r.error().text();
}

// `all` holds the addresses the machine owns; a public address outside it is foreign and can lead
// to a rule. v4b is not in `all`, which does not matter, because sockets are just counted by
// family.
TEST(NetPlan, RewriteRules) {
  const std::vector<IP> all = {ip("192.0.2.10"), ip("2001:db8::10")};
  const rtc::Endpoint v4a{ip("192.0.2.10"), 5000}, v4b{ip("192.0.2.11"), 5000}, v6{ip("2001:db8::10"), 5000};
  struct Case {
    const char* name;
    std::vector<IP> pub;
    std::vector<rtc::Endpoint> udp;
    std::vector<rtc::NatRule> want;
  };
  // The v6 socket in the replace case shows that families are counted apart: one IPv4 socket still
  // means replace. The last case lists IPv6 first in both inputs and still expects the IPv4 rule
  // first.
  const std::vector<Case> cases = {
      {"no public addresses", {}, {v4a}, {}},
      {"public address is local", {ip("192.0.2.10")}, {v4a}, {}},
      {"one socket: replace", {ip("203.0.113.1")}, {v4a, v6}, {{{ip("203.0.113.1")}, rtc::NatMode::kReplace}}},
      {"two sockets: append", {ip("203.0.113.1")}, {v4a, v4b}, {{{ip("203.0.113.1")}, rtc::NatMode::kAppend}}},
      {"no socket of the family", {ip("2001:db8::99")}, {v4a}, {}},
      {"one foreign address takes the family's local ones along",
       {ip("192.0.2.10"), ip("203.0.113.1")},
       {v4a},
       {{{ip("192.0.2.10"), ip("203.0.113.1")}, rtc::NatMode::kReplace}}},
      {"IPv4 rule first, then IPv6",
       {ip("2001:db8::99"), ip("203.0.113.1")},
       {v6, v4a},
       {{{ip("203.0.113.1")}, rtc::NatMode::kReplace}, {{ip("2001:db8::99")}, rtc::NatMode::kReplace}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = rewriteRules(c.pub, all, c.udp);
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].external, c.want[i].external);
      EXPECT_EQ(got[i].mode, c.want[i].mode);
    }
  }
  // Replace announces the public address alone; append announces both.
  const auto replaced = rtc::HostCandidates({{v4a}, {}, rewriteRules({ip("203.0.113.1")}, all, {v4a})});
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].address.ToString(), "203.0.113.1:5000");
  const auto appended = rtc::HostCandidates({{v4a, v4b}, {}, rewriteRules({ip("203.0.113.1")}, all, {v4a, v4b})});
  EXPECT_EQ(appended.size(), 3u);  // both locals, and the public address once
}

TEST(NetPlan, NetworkTypes) {
  const rtc::Endpoint v4{ip("192.0.2.10"), 5000}, v6{ip("2001:db8::10"), 5000};
  const std::vector<IP> both = {ip("192.0.2.10"), ip("2001:db8::10")};
  EXPECT_EQ(networkTypes({v4, v6}, both, true), (std::vector<std::string>{"udp4", "udp6", "tcp4", "tcp6"}));
  // Sockets given IPv6 first still yield udp4 first: the order is fixed by the function, not by
  // its input. Media addresses add nothing while TCP is off.
  EXPECT_EQ(networkTypes({v6, v4}, both, false), (std::vector<std::string>{"udp4", "udp6"}));
  // TCP follows the media addresses even where no UDP socket could be bound.
  EXPECT_EQ(networkTypes({v4}, both, true), (std::vector<std::string>{"udp4", "tcp4", "tcp6"}));
}

}  // namespace
}  // namespace vorlane::sfu

namespace vorlane::sfu {
namespace {

// Binding on the machine's loopback: what is bound, what is skipped, and that
// nothing stays bound when the constructor fails.
class Binding : public ::testing::Test {
 protected:
  // Loopback is included and no name is excluded, so an address missing from the engine can only
  // have failed to bind.
  EngineConfig config() {
    EngineConfig c;
    c.IncludeLoopback = true;
    c.ExcludeInterfaces = std::vector<std::string>{};
    c.Executor = io_.get_executor();
    c.Logger = log_.logger();
    return c;
  }
  std::string logText() const { return log_.text(); }
  // The socket made for the probe is a temporary and is gone when the function returns, so asking
  // does not itself keep the port busy.
  static bool udpPortFree(std::uint16_t port) {
    return rtc::UdpSocket::Bind({ip("127.0.0.1"), port}).has_value();
  }

  // Engines are locals of the test bodies and are destroyed before these members, which supply
  // their executor and logger. The context is not run in these tests; opening and closing sockets
  // is enough here.
  boost::asio::io_context io_;
  log::Capture log_;
};

// 198.51.100.0/24 (a documentation range) is on no interface of this
// machine, so binding there fails without any packet being sent.
const std::vector<config::Iface> kLoopbackAndForeign = {
    {"lo", true, true, {ip("127.0.0.1")}},
    {"eth0", true, false, {ip("198.51.100.1")}},
};

// One address failing to bind must not fail the constructor as long as another one works.
TEST_F(Binding, AddressThatCannotBeBoundIsSkipped) {
  auto e = detail::NewWithInterfaces(config(), kLoopbackAndForeign);
  ASSERT_TRUE(e) << e.error().text();
  const auto udp = (*e)->UDPAddrs();
  ASSERT_EQ(udp.size(), 1u);
  // UDPPort is left unset, so the system picks the port and just the address part can be compared.
  EXPECT_TRUE(udp[0].starts_with("127.0.0.1:"));
  // No TCPPort was configured, so no TCP listener is reported.
  EXPECT_FALSE((*e)->TCPAddr());
  const auto log = logText();
  EXPECT_NE(log.find("sfu: skipping media address"), std::string::npos) << log;
  EXPECT_NE(log.find("addr=198.51.100.1:0"), std::string::npos) << log;
  EXPECT_NE(log.find("networks=udp4"), std::string::npos) << log;
  EXPECT_TRUE((*e)->Close());
}

// With no address left the bind errors become the answer: a heading and one line for each of the
// two addresses, hence two line breaks.
TEST_F(Binding, NoAddressBoundJoinsEveryBindError) {
  auto e = detail::NewWithInterfaces(config(), {{"eth0", true, false, {ip("198.51.100.1"), ip("198.51.100.2")}}});
  ASSERT_FALSE(e);
  const auto& text = e.error().text();
  EXPECT_TRUE(text.starts_with("sfu: no usable local address for media\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(Binding, FailedICETCPListenerLeavesNothingBound) {
  // Occupy a TCP port, and pick a UDP port the engine would take.
  boost::asio::ip::tcp::acceptor busy(io_, {ip("127.0.0.1"), 0});
  std::uint16_t udpPort = 0;
  {
    // Binding port 0 lets the system choose a free port. The inner scope closes the probe again,
    // so the engine can take that number.
    auto probe = rtc::UdpSocket::Bind({ip("127.0.0.1"), 0}).value();
    udpPort = probe.local().port;
  }
  auto c = config();
  // Restricts media to the one loopback address, so the foreign address is not tried and the TCP
  // listener is what fails.
  c.ListenIP = "127.0.0.1";
  c.UDPPort = udpPort;
  c.TCPPort = busy.local_endpoint().port();
  auto e = detail::NewWithInterfaces(c, kLoopbackAndForeign);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("sfu: ICE-TCP listen: ")) << e.error().text();
  // Being able to bind the port again shows that the failed constructor does not hold on to a UDP
  // socket.
  EXPECT_TRUE(udpPortFree(udpPort));

  // With the port free the same settings work, and Close gives the sockets back.
  busy.close();
  // Uses the unchanged config, so the earlier failure can be put down to the occupied TCP port.
  auto ok = detail::NewWithInterfaces(c, kLoopbackAndForeign);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->UDPAddrs(), (std::vector<std::string>{fmt::format("127.0.0.1:{}", udpPort)}));
  EXPECT_EQ((*ok)->TCPAddr(), fmt::format("127.0.0.1:{}", c.TCPPort));
  // Shows that the probe does notice an engine holding the port, which gives the checks for a free
  // port their meaning.
  EXPECT_FALSE(udpPortFree(udpPort));
  EXPECT_TRUE((*ok)->Close());
  // A second Close must succeed as well.
  EXPECT_TRUE((*ok)->Close());
  // The engine object still exists at this point, so it was Close that released the port and not
  // the destructor.
  EXPECT_TRUE(udpPortFree(udpPort));
}

}  // namespace
}  // namespace vorlane::sfu
