// The session descriptions of a peer connection: the offers we write and the
// checks an answer must pass before anything of it is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"
#include "vorlane/rtc/candidate.hpp"
#include "vorlane/rtc/dtls.hpp"
#include "vorlane/rtc/ice.hpp"
#include "vorlane/rtc/peer_connection.hpp"
#include "vorlane/rtc/sdp.hpp"

namespace vorlane::rtc::detail {

struct OfferTransport {
  IceCredentials ice;
  Fingerprint fingerprint;
  SdpSetup setup = SdpSetup::kActpass;
  std::vector<Candidate> candidates;
  std::string cname;
  uint64_t session_id = 0;
  uint64_t session_version = 0;
};

struct OfferSection {
  const TransceiverInit* init = nullptr;
  uint32_t ssrc = 0;  // of the local track; 0 when the section does not send
  bool stopped = false;  // offered inactive, with no stream
};

// An ICE-lite, max-bundle, rtcp-mux offer of the sections in order, each
// carrying the transport attributes and every candidate, ending with
// end-of-candidates.
SessionDescription BuildOffer(const OfferTransport& transport, const std::vector<OfferSection>& sections);

struct AnsweredSection {
  SdpMedia media;                // the answer's section
  bool rejected = false;         // port 0
  std::optional<SdpCodec> codec; // the answer's form of the first codec of ours it accepted
};

struct CheckedAnswer {
  SessionDescription description;
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;
  DtlsRole local_role = DtlsRole::kServer;
  std::vector<Candidate> candidates;  // those we can use (IP addresses)
  std::vector<AnsweredSection> sections;  // in offer order
};

// Parses the answer and checks it against the offer: the same sections and
// mids in order, BUNDLE over several sections, rtcp-mux, ICE credentials, a
// fingerprint, a setup attribute compatible with ours, and a codec of ours
// in every section it accepts. `inits` are the transceivers of the offer's
// sections, in order.
Result<CheckedAnswer> CheckAnswer(const SessionDescription& offer, const std::vector<const TransceiverInit*>& inits,
                                  std::string_view answer_text);

// Whether `codec` (a section's rtpmap and fmtp) is the codec `wanted`
// describes: name, clock rate and channels; for H.264 also the packetization
// mode and the profile (the level is free: we forward, never decode).
bool SameCodec(const CodecSpec& wanted, const SdpCodec& codec);

// H.264 profiles as the first two bytes of a profile-level-id name them
// (RFC 6184 section 8.1, with the constrained variants told apart by their
// constraint flags).
enum class H264Profile : uint8_t { kConstrainedBaseline, kBaseline, kMain, kConstrainedHigh, kHigh, kOther };
// The profile of an fmtp's profile-level-id. An fmtp without one is read as
// constrained baseline, as browsers read it; a malformed one gives nullopt.
std::optional<H264Profile> H264ProfileOf(std::string_view fmtp);
// The value of one fmtp parameter ("key=value;key=value"), if present.
std::optional<std::string_view> FmtpParameter(std::string_view fmtp, std::string_view key);

struct OfferedSection {
  const SdpMedia* media = nullptr;  // in CheckedOffer::description
  MediaKind kind = MediaKind::kAudio;
  bool accepted = false;            // we answer it with a port
  std::optional<SdpCodec> codec;    // the offer's form of the codec we take (its payload type)
  SdpDirection answer_direction = SdpDirection::kInactive;
  std::string why_rejected;         // for a section we refuse
};

struct CheckedOffer {
  SessionDescription description;
  IceCredentials ice;  // the offerer's
  Fingerprint fingerprint;
  DtlsRole local_role = DtlsRole::kClient;
  std::vector<Candidate> candidates;      // those we can use (IP addresses)
  std::vector<OfferedSection> sections;   // in offer order
};

// Parses a remote offer and picks what we answer: BUNDLE over every section
// we accept, rtcp-mux, ICE credentials, a fingerprint and a setup attribute
// that leaves us a DTLS role. A section we cannot take (no codec of ours,
// data channels, a kind we do not know) is rejected, not an error; an offer
// with no section we can take is.
Result<CheckedOffer> CheckOffer(std::string_view offer_text, const AnswerPolicy& policy);

struct AnswerTransport {
  IceCredentials ice;
  Fingerprint fingerprint;
  std::vector<Candidate> candidates;
  uint64_t session_id = 0;
  uint64_t session_version = 0;
};

// The ICE-lite answer to a checked offer: the offer's mids and payload
// types, our receiving direction, the feedback of the offer's codec that we
// speak (nack, nack pli, ccm fir; no transport-cc or remb), the header
// extensions of the policy, and every candidate with end-of-candidates.
SessionDescription BuildAnswer(const CheckedOffer& offer, const AnswerTransport& transport, const AnswerPolicy& policy);

}  // namespace vorlane::rtc::detail
