/*
 * Checks candidate parsing, formatting and host candidate lists against exact texts and numbers.
 * The parsing tests feed literal lines, valid and malformed, and the round-trip test parses what
 * ToString wrote. The HostCandidates tests pass plain endpoints, with no socket opened, and
 * compare the order, addresses and priorities that come out.
 */
#include "vorlane/rtc/candidate.hpp"

#include <gtest/gtest.h>

namespace vorlane::rtc {
namespace {

using boost::asio::ip::make_address;

// The upper-case UDP and the unknown generation, ufrag and network-cost pairs must not stop the
// parse, and raddr and rport must end up together in related.
TEST(Candidate, ParsesWhatBrowsersWrite) {
  auto c = Candidate::Parse(
      "a=candidate:842163049 1 UDP 1677729535 203.0.113.9 61000 typ srflx raddr 10.0.0.2 rport 40000 generation 0 "
      "ufrag EsAw network-cost 999");
  // ASSERT rather than EXPECT, because the lines below read through c, which is undefined when it
  // holds an error.
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->foundation, "842163049");
  EXPECT_EQ(c->component, 1u);
  EXPECT_EQ(c->transport, Transport::kUdp);
  EXPECT_EQ(c->priority, 1677729535u);
  EXPECT_EQ(c->address, (Endpoint{make_address("203.0.113.9"), 61000}));
  EXPECT_EQ(c->type, CandidateType::kSrflx);
  EXPECT_EQ(c->related, (Endpoint{make_address("10.0.0.2"), 40000}));

  auto tcp = Candidate::Parse("candidate:3 1 tcp 1518280447 2001:db8::7 9 typ host tcptype active generation 0");
  ASSERT_TRUE(tcp.has_value()) << tcp.error().text();
  EXPECT_EQ(tcp->transport, Transport::kTcp);
  EXPECT_EQ(tcp->tcp_type, TcpType::kActive);
  EXPECT_EQ(tcp->address.address, make_address("2001:db8::7"));

  // Also covers a line with no candidate: prefix at all.
  auto mapped = Candidate::Parse("1 1 udp 1 ::ffff:192.0.2.1 5000 typ host");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->address.address, make_address("192.0.2.1")) << "IPv4-mapped addresses are unmapped";
}

TEST(Candidate, RefusesMalformedText) {
  // The priority 4294967296 has ten digits, so it gets past the length limit in Number and only
  // the range check refuses it. In the f:o line the candidate: prefix is stripped first, so it is
  // the second colon that fails.
  const char* cases[] = {
      "",
      "candidate:1 1 udp 2130706431 192.0.2.1 5000",              // no typ
      "candidate:1 1 udp 2130706431 192.0.2.1 5000 type host",    // misspelt
      "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ local",    // unknown type
      "candidate:1 1 sctp 2130706431 192.0.2.1 5000 typ host",    // transport
      "candidate:1 0 udp 2130706431 192.0.2.1 5000 typ host",     // component 0
      "candidate:1 257 udp 2130706431 192.0.2.1 5000 typ host",   // component too big
      "candidate:1 1 udp 0 192.0.2.1 5000 typ host",              // priority 0
      "candidate:1 1 udp 4294967296 192.0.2.1 5000 typ host",     // priority overflow
      "candidate:1 1 udp -5 192.0.2.1 5000 typ host",
      "candidate:1 1 udp 2130706431 192.0.2.1 65536 typ host",    // port
      "candidate:1 1 udp 2130706431 192.0.2.1 50x0 typ host",
      "candidate:1 1 udp 2130706431 4b1c3f8e-0a2d.local 5000 typ host",  // mDNS name
      "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host generation",  // extension without value
      "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ srflx raddr nowhere rport 1",
      "candidate:1 1 tcp 2130706431 192.0.2.1 5000 typ host tcptype sideways",
      "candidate:f:o 1 udp 2130706431 192.0.2.1 5000 typ host",   // foundation characters
      "candidate:123456789012345678901234567890123 1 udp 1 192.0.2.1 5000 typ host",  // 33 characters
  };
  for (const char* text : cases) {
    auto c = Candidate::Parse(text);
    EXPECT_FALSE(c.has_value()) << text;
    // error() may only be read when there is no value, and the EXPECT above does not stop the
    // loop.
    if (!c) {
      EXPECT_TRUE(c.error().text().starts_with("ice: invalid candidate ")) << c.error().text();
    }
  }
}

TEST(Candidate, FormatsAndParsesBack) {
  Candidate c;
  c.foundation = "7";
  c.transport = Transport::kTcp;
  // 40959 is (4 << 13) | 8191, the local preference of the first TCP host candidate. The priority
  // is 126 * 2^24 + 40959 * 256 + 255 = 2124414975.
  c.priority = CandidatePriority(126, 40959, 1);
  c.address = {make_address("2001:db8::1"), 443};
  c.tcp_type = TcpType::kPassive;
  EXPECT_EQ(c.ToString(), "candidate:7 1 tcp 2124414975 2001:db8::1 443 typ host tcptype passive");
  // Comparing the Result with a Candidate is false when it holds an error, so no has_value check
  // is needed first.
  EXPECT_EQ(Candidate::Parse(c.ToString()), c);

  // Reuses c to cover the raddr and rport part, which the TCP form above did not write.
  c.transport = Transport::kUdp;
  c.tcp_type = TcpType::kNone;
  c.type = CandidateType::kSrflx;
  c.related = Endpoint{make_address("10.1.2.3"), 5000};
  EXPECT_EQ(Candidate::Parse(c.ToString()), c);
  // The component counts as 256 minus itself: component 1 adds 255 to the first value, and
  // component 256 adds nothing to the second.
  EXPECT_EQ(CandidatePriority(126, 65535, 1), 2130706431u);
  EXPECT_EQ(CandidatePriority(0, 0, 256), 0u);
}

TEST(HostCandidates, AnnounceSocketsThenPassiveTcp) {
  const Endpoint udp4{make_address("192.168.1.5"), 50000};
  const Endpoint udp6{make_address("2001:db8::5"), 50000};
  auto list = HostCandidates({.udp = {udp4, udp6}, .tcp = {{udp4.address, 443}, {udp6.address, 443}}});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ToString(), "candidate:1 1 udp 2130706431 192.168.1.5 50000 typ host");
  EXPECT_EQ(list[1].address, udp6);
  // The foundation goes on counting from the UDP candidates, while the rank starts again, so this
  // one gets the best TCP priority.
  EXPECT_EQ(list[2].ToString(), "candidate:3 1 tcp 2124414975 192.168.1.5 443 typ host tcptype passive");
  EXPECT_EQ(list[3].tcp_type, TcpType::kPassive);
  EXPECT_GT(list[0].priority, list[1].priority);
  EXPECT_GT(list[1].priority, list[2].priority) << "every UDP candidate ranks above TCP";
  EXPECT_GT(list[2].priority, list[3].priority);
}

TEST(HostCandidates, NatRulesReplaceOrAppendByFamily) {
  const Endpoint private4{make_address("10.0.0.5"), 50000};
  const Endpoint other4{make_address("10.0.1.5"), 50000};
  const Endpoint v6{make_address("2001:db8::5"), 50000};
  const auto pub = make_address("203.0.113.20");
  // Turns a list into transport and endpoint texts, so that one comparison checks content, order
  // and length.
  const auto addresses = [](const std::vector<Candidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(std::string(ToString(c.transport)) + " " + c.address.ToString());
    return out;
  };

  // The rule has only an IPv4 address, so the IPv6 endpoint stays although the mode is replace.
  // The ports 50000 and 443 carry over to the public address.
  auto replaced = HostCandidates({.udp = {private4, v6}, .tcp = {{private4.address, 443}},
                                  .nat = {{.external = {pub}, .mode = NatMode::kReplace}}});
  EXPECT_EQ(addresses(replaced), (std::vector<std::string>{"udp 203.0.113.20:50000", "udp [2001:db8::5]:50000",
                                                           "tcp 203.0.113.20:443"}));

  // private4 yields itself and the public address. other4 yields itself and the same public
  // address with port 50000 again, which is dropped, leaving three candidates instead of four.
  auto appended = HostCandidates({.udp = {private4, other4}, .nat = {{.external = {pub}, .mode = NatMode::kAppend}}});
  EXPECT_EQ(addresses(appended), (std::vector<std::string>{"udp 10.0.0.5:50000", "udp 203.0.113.20:50000",
                                                           "udp 10.0.1.5:50000"}))
      << "the public address is announced once";
  // Strictly greater, so two candidates with the same rank would fail here.
  for (size_t i = 1; i < appended.size(); ++i) EXPECT_GT(appended[i - 1].priority, appended[i].priority);
}

}  // namespace
}  // namespace vorlane::rtc
