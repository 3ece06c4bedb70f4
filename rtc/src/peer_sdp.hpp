// The session descriptions of a peer connection: the offers we write and the
// checks an answer must pass before anything of it is applied.
#pragma once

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

// Whether `codec` (a section's rtpmap) is the codec `wanted` describes.
bool SameCodec(const CodecSpec& wanted, const SdpCodec& codec);

}  // namespace vorlane::rtc::detail
