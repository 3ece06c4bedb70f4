// ICE candidates (RFC 8445, SDP form of RFC 8839, TCP candidates of RFC 6544)
// and the host candidates this server offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"
#include "vorlane/rtc/endpoint.hpp"
#include "vorlane/rtc/link.hpp"

namespace vorlane::rtc {

enum class CandidateType : uint8_t { kHost, kSrflx, kPrflx, kRelay };
std::string_view ToString(CandidateType t);

enum class TcpType : uint8_t { kNone, kActive, kPassive, kSimultaneousOpen };
std::string_view ToString(TcpType t);  // "", "active", "passive", "so"

struct Candidate {
  std::string foundation;
  uint32_t component = 1;
  Transport transport = Transport::kUdp;
  uint32_t priority = 0;
  Endpoint address;
  CandidateType type = CandidateType::kHost;
  std::optional<Endpoint> related;
  TcpType tcp_type = TcpType::kNone;

  // Reads the attribute value, with or without "a=" and "candidate:". Only
  // candidates with an IP address are accepted (a host name, such as an mDNS
  // ".local" name, cannot be checked against). Extensions are skipped.
  static Result<Candidate> Parse(std::string_view text);
  // "candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host", without "a=".
  std::string ToString() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Priority formula of RFC 8445 section 5.1.2.1: type preference 0-126, local
// preference 0-65535, component 1-256.
constexpr uint32_t CandidatePriority(uint32_t type_preference, uint32_t local_preference, uint32_t component) {
  return (type_preference << 24) | ((local_preference & 0xFFFF) << 8) | ((256 - component) & 0xFF);
}

// 1:1 NAT: addresses to announce instead of (kReplace) or beside (kAppend) the
// local addresses of the same family.
enum class NatMode : uint8_t { kReplace, kAppend };
struct NatRule {
  std::vector<boost::asio::ip::address> external;
  NatMode mode = NatMode::kReplace;
};

struct HostCandidateConfig {
  std::vector<Endpoint> udp = {};  // bound UDP socket addresses
  std::vector<Endpoint> tcp = {};  // addresses where ICE-TCP connections are accepted
  std::vector<NatRule> nat = {};
};

// The server's candidates: one host candidate per UDP address, then one
// passive TCP candidate per TCP address, each rewritten by the NAT rules of its
// family. UDP ranks above TCP and earlier addresses above later ones;
// duplicates are announced once.
std::vector<Candidate> HostCandidates(const HostCandidateConfig& config);

}  // namespace vorlane::rtc
