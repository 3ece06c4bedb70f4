// Session descriptions (RFC 8866) with what WebRTC puts in them: BUNDLE
// (RFC 9143), rtcp-mux, ICE (RFC 8839, ice-lite included), DTLS fingerprint and
// setup (RFC 8122, RFC 5763), mid, msid, ssrc, rtpmap/fmtp/rtcp-fb, extmap
// (RFC 8285), directions and candidates.
//
// Parse accepts what browsers write (CRLF or LF line ends, attributes in any
// order, attributes it does not know, which are kept in order) but refuses
// oversized input: total size, line length, number of media sections and lines
// per section are capped. ToString writes a description in the usual WebRTC
// order; parsing its output gives back an equal description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"
#include "vorlane/rtc/dtls.hpp"

namespace vorlane::rtc {

struct SdpLimits {
  size_t max_bytes = 256 * 1024;
  size_t max_line_length = 4096;
  size_t max_media_sections = 256;
  size_t max_lines_per_section = 1024;
};

enum class SdpDirection { kSendRecv, kSendOnly, kRecvOnly, kInactive };
std::string_view ToString(SdpDirection d);

enum class SdpSetup { kUnset, kActpass, kActive, kPassive, kHoldconn };
std::string_view ToString(SdpSetup s);

// Our DTLS role given the setup attribute of the remote description (RFC 5763):
// a remote "active" (or no attribute, RFC 4145's default) makes us the server, a
// remote "passive" the client, and a remote "actpass" offer is answered with
// "active", so we are the client. "holdconn" leaves no role.
std::optional<DtlsRole> LocalDtlsRole(SdpSetup remote);
// The setup attribute that announces our role in an answer.
inline SdpSetup SetupFor(DtlsRole local) { return local == DtlsRole::kClient ? SdpSetup::kActive : SdpSetup::kPassive; }

// An attribute this parser has no field for: a=name or a=name:value.
struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const SdpAttribute&, const SdpAttribute&) = default;
};

// An ICE candidate (RFC 8839 grammar).
struct SdpCandidate {
  std::string foundation;
  uint32_t component = 1;
  std::string transport;  // lower case: "udp", "tcp"
  uint32_t priority = 0;
  std::string address;    // IP address or host name (mDNS .local names included)
  uint16_t port = 0;
  std::string type;       // host, srflx, prflx, relay
  std::string related_address;  // empty when absent
  std::optional<uint16_t> related_port;
  std::string tcp_type;   // active, passive, so; empty for UDP
  // Further name/value pairs (generation, ufrag, network-id, ...), in order.
  std::vector<std::pair<std::string, std::string>> extensions;

  // Accepts the attribute value with or without "candidate:" (and "a=").
  static Result<SdpCandidate> Parse(std::string_view text);
  // The attribute value: "candidate:..." without "a=".
  std::string ToString() const;
  friend bool operator==(const SdpCandidate&, const SdpCandidate&) = default;
};

struct SdpCodec {
  uint8_t payload_type = 0;
  std::string name;          // as written: "opus", "H264"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;     // 0 when the rtpmap names none
  std::string fmtp;          // format parameters, empty when none
  std::vector<std::string> feedback;  // "nack", "nack pli", "ccm fir", "transport-cc", ...
  friend bool operator==(const SdpCodec&, const SdpCodec&) = default;
};

struct SdpExtmap {
  uint16_t id = 0;
  std::string direction;  // empty, or sendrecv / sendonly / recvonly / inactive
  std::string uri;
  std::string attributes;  // empty when none
  friend bool operator==(const SdpExtmap&, const SdpExtmap&) = default;
};

struct SdpMsid {
  std::string stream;
  std::string track;  // empty when the line names only the stream
  friend bool operator==(const SdpMsid&, const SdpMsid&) = default;
};

struct SdpSsrc {
  uint32_t ssrc = 0;
  std::string attribute;  // cname, msid, ...
  std::string value;
  friend bool operator==(const SdpSsrc&, const SdpSsrc&) = default;
};

struct SdpSsrcGroup {
  std::string semantics;  // FID, SIM, ...
  std::vector<uint32_t> ssrcs;
  friend bool operator==(const SdpSsrcGroup&, const SdpSsrcGroup&) = default;
};

struct SdpGroup {
  std::string semantics;  // BUNDLE, LS, ...
  std::vector<std::string> mids;
  friend bool operator==(const SdpGroup&, const SdpGroup&) = default;
};

struct SdpMedia {
  std::string kind = "audio";  // audio, video, application
  uint16_t port = 9;           // 0 rejects the section
  std::string protocol = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;  // the m= line's format list
  std::string connection = "IN IP4 0.0.0.0";  // the c= value; empty when absent
  std::vector<std::string> other_lines;       // b=, i=, k= lines, as written
  std::string mid;
  SdpDirection direction = SdpDirection::kSendRecv;
  bool rtcp_mux = false;
  bool rtcp_mux_only = false;
  bool rtcp_rsize = false;
  bool bundle_only = false;
  bool extmap_allow_mixed = false;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Fingerprint> fingerprint;
  SdpSetup setup = SdpSetup::kUnset;
  std::vector<SdpExtmap> extmaps;
  std::vector<SdpMsid> msids;
  std::vector<SdpCodec> codecs;  // in the order of the m= line
  std::vector<SdpSsrcGroup> ssrc_groups;
  std::vector<SdpSsrc> ssrcs;
  std::vector<SdpCandidate> candidates;
  bool end_of_candidates = false;
  std::vector<SdpAttribute> attributes;  // everything else, in order

  const SdpCodec* FindCodec(uint8_t payload_type) const;
  // The id negotiated for a header extension, if any.
  std::optional<uint16_t> ExtmapId(std::string_view uri) const;
  friend bool operator==(const SdpMedia&, const SdpMedia&) = default;
};

struct SessionDescription {
  std::string origin_username = "-";
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string origin_address = "IN IP4 127.0.0.1";  // nettype addrtype address
  std::string session_name = "-";
  std::string timing = "0 0";
  std::string connection;                 // session-level c=, empty when absent
  std::vector<std::string> other_lines;   // b=, i=, u=, e=, p=, z=, k=, r= lines
  std::vector<SdpGroup> groups;
  bool ice_lite = false;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Fingerprint> fingerprint;
  SdpSetup setup = SdpSetup::kUnset;
  bool extmap_allow_mixed = false;
  std::vector<SdpAttribute> attributes;  // everything else, in order
  std::vector<SdpMedia> media;

  static Result<SessionDescription> Parse(std::string_view text, const SdpLimits& limits = {});
  std::string ToString() const;

  // Session-level values apply to sections that leave them out.
  const Fingerprint* FingerprintOf(const SdpMedia& m) const;
  SdpSetup SetupOf(const SdpMedia& m) const;
  std::string_view IceUfragOf(const SdpMedia& m) const;
  std::string_view IcePwdOf(const SdpMedia& m) const;
  // The BUNDLE group, if there is one.
  const SdpGroup* Bundle() const;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

}  // namespace vorlane::rtc
