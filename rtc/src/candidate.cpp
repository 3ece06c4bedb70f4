/*
 * Reads and writes ICE candidate lines and builds the host candidates to announce for local
 * endpoints. Candidate::Parse cuts the text into space-separated views and checks them from left
 * to right, so the first bad value decides the error; ToString writes the same form back.
 * HostCandidates walks the UDP endpoints and then the TCP ones, lets the NAT rules replace or
 * extend each address, and ranks the results in the order they come out. Nothing here keeps state
 * between calls.
 */
#include "vorlane/rtc/candidate.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>

#include <fmt/format.h>

#include "vorlane/core/quote.hpp"

namespace vorlane::rtc {
namespace {

constexpr uint32_t kHostTypePreference = 126;
// RFC 6544 direction preference of a passive TCP host candidate, placed in the
// top bits of the local preference so that every TCP candidate ranks below UDP.
constexpr uint32_t kPassiveDirectionPreference = 4;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test must come first: this form of std::equal reads as many characters from b as a
  // has. The casts are needed because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A missing prefix is no error, so Parse takes a line that starts with a=candidate:, with
// candidate: or with neither.
std::string_view StripPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix)) {
    return text.substr(prefix.size());
  }
  return text;
}

// The views point into text and are valid only as long as it is.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Trailing spaces leave start at the end of the text; without this test they would add an
    // empty field.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  // Ten digits hold the largest uint32_t, 4294967295. Longer text is refused even if the extra
  // digits are leading zeros.
  if (s.empty() || s.size() > 10) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so 50x0 would pass as 50 if end were
  // not checked. A value too big for T, such as 65536 for a port, fails through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<boost::asio::ip::address> Address(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return Unmap(a);
}

bool IceChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

// Collects the external addresses of one family over all rules, in rule order and each once. One
// append rule with an address of that family sets append even if other rules replace; a rule
// without such an address has no say.
std::vector<boost::asio::ip::address> Externals(const std::vector<NatRule>& rules, bool v4, bool& append) {
  std::vector<boost::asio::ip::address> out;
  append = false;
  for (const auto& rule : rules) {
    bool used = false;
    for (const auto& a : rule.external) {
      if (a.is_v4() != v4) continue;
      used = true;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    if (used && rule.mode == NatMode::kAppend) append = true;
  }
  return out;
}

}  // namespace

std::string_view ToString(CandidateType t) {
  switch (t) {
    case CandidateType::kHost: return "host";
    case CandidateType::kSrflx: return "srflx";
    case CandidateType::kPrflx: return "prflx";
    case CandidateType::kRelay: return "relay";
  }
  return "host";
}

std::string_view ToString(TcpType t) {
  switch (t) {
    case TcpType::kNone: return "";
    case TcpType::kActive: return "active";
    case TcpType::kPassive: return "passive";
    case TcpType::kSimultaneousOpen: return "so";
  }
  return "";
}

Result<Candidate> Candidate::Parse(std::string_view text) {
  const auto invalid = [&](std::string_view why) { return fail("ice: invalid candidate {}: {}", quote(text), why); };
  const auto fields = Fields(StripPrefix(StripPrefix(text, "a="), "candidate:"));
  // The size check also protects the next line, whose unsigned subtraction would wrap with fewer
  // than eight fields.
  if (fields.size() < 8 || fields[6] != "typ") return invalid("missing fields");
  if ((fields.size() - 8) % 2 != 0) return invalid("extension without a value");

  Candidate c;
  c.foundation = std::string(fields[0]);
  if (c.foundation.size() > 32 || !IceChars(c.foundation)) return invalid("bad foundation");
  auto component = Number<uint32_t>(fields[1]);
  if (!component || *component < 1 || *component > 256) return invalid("bad component");
  c.component = *component;
  if (EqualsIgnoreCase(fields[2], "udp")) {
    c.transport = Transport::kUdp;
  } else if (EqualsIgnoreCase(fields[2], "tcp")) {
    c.transport = Transport::kTcp;
  } else {
    return invalid("unsupported transport");
  }
  auto priority = Number<uint32_t>(fields[3]);
  if (!priority || *priority == 0) return invalid("bad priority");
  c.priority = *priority;
  auto address = Address(fields[4]);
  if (!address) return invalid("not an IP address");
  auto port = Number<uint16_t>(fields[5]);
  if (!port) return invalid("bad port");
  c.address = {*address, *port};

  const std::string_view type = fields[7];
  if (type == "host") {
    c.type = CandidateType::kHost;
  } else if (type == "srflx") {
    c.type = CandidateType::kSrflx;
  } else if (type == "prflx") {
    c.type = CandidateType::kPrflx;
  } else if (type == "relay") {
    c.type = CandidateType::kRelay;
  } else {
    return invalid("unknown type");
  }

  std::optional<boost::asio::ip::address> raddr;
  std::optional<uint16_t> rport;
  // The even number of extension fields checked above keeps i + 1 in range. Unknown names such as
  // generation are skipped, and a repeated name overwrites the earlier value.
  for (size_t i = 8; i < fields.size(); i += 2) {
    const auto name = fields[i];
    const auto value = fields[i + 1];
    if (name == "raddr") {
      raddr = Address(value);
      if (!raddr) return invalid("bad raddr");
    } else if (name == "rport") {
      rport = Number<uint16_t>(value);
      if (!rport) return invalid("bad rport");
    } else if (name == "tcptype") {
      if (value == "active") {
        c.tcp_type = TcpType::kActive;
      } else if (value == "passive") {
        c.tcp_type = TcpType::kPassive;
      } else if (value == "so") {
        c.tcp_type = TcpType::kSimultaneousOpen;
      } else {
        return invalid("bad tcptype");
      }
    }
  }
  // Set after the loop because raddr and rport may come in either order. A raddr alone gets port
  // 0; an rport alone is dropped.
  if (raddr) c.related = Endpoint{*raddr, rport.value_or(0)};
  return c;
}

std::string Candidate::ToString() const {
  std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, rtc::ToString(transport),
                              priority, address.address.to_string(), address.port, rtc::ToString(type));
  if (related) s += fmt::format(" raddr {} rport {}", related->address.to_string(), related->port);
  if (tcp_type != TcpType::kNone) s += fmt::format(" tcptype {}", rtc::ToString(tcp_type));
  return s;
}

std::vector<Candidate> HostCandidates(const HostCandidateConfig& config) {
  std::vector<Candidate> out;
  uint32_t rank = 0;  // counts candidates of the current transport, best first
  const auto emit = [&](Transport transport, const Endpoint& at) {
    for (const auto& c : out) {
      // Returning before rank and out change means a duplicate leaves no gap in priorities or
      // foundations.
      if (c.transport == transport && c.address == at) return;
    }
    Candidate c;
    // Counts over both transports, so no two candidates of a list share a foundation.
    c.foundation = std::to_string(out.size() + 1);
    c.transport = transport;
    c.address = at;
    c.type = CandidateType::kHost;
    if (transport == Transport::kUdp) {
      // The local preference runs from 65535 down to 57344. Ranks past 8191 share the lowest value
      // instead of sinking into the TCP range.
      c.priority = CandidatePriority(kHostTypePreference, 65535 - std::min<uint32_t>(rank, 8191), 1);
    } else {
      c.tcp_type = TcpType::kPassive;
      // 4 << 13 is 32768 and the low 13 bits count down from 8191, so TCP gets 40959 down to
      // 32768, below every UDP value.
      c.priority = CandidatePriority(kHostTypePreference,
                                     (kPassiveDirectionPreference << 13) | (8191 - std::min<uint32_t>(rank, 8191)), 1);
    }
    ++rank;
    out.push_back(std::move(c));
  };
  const auto announce = [&](Transport transport, const std::vector<Endpoint>& locals) {
    rank = 0;
    for (const auto& local : locals) {
      bool append = false;
      const auto externals = Externals(config.nat, local.address.is_v4(), append);
      // The local address goes first and so outranks its external ones. Without an append rule it
      // is announced only if no rule has an address of its family.
      if (externals.empty() || append) emit(transport, local);
      for (const auto& a : externals) emit(transport, {a, local.port});
    }
  };
  announce(Transport::kUdp, config.udp);
  announce(Transport::kTcp, config.tcp);
  return out;
}

}  // namespace vorlane::rtc
