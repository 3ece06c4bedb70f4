#include "peer_sdp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vorlane/core/quote.hpp"

namespace vorlane::rtc::detail {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Our candidates in SDP form: the ICE unit writes them, the SDP unit reads them.
std::vector<SdpCandidate> SdpCandidates(const std::vector<Candidate>& candidates) {
  std::vector<SdpCandidate> out;
  for (const auto& c : candidates) {
    if (auto s = SdpCandidate::Parse(c.ToString())) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

bool SameCodec(const CodecSpec& wanted, const SdpCodec& codec) {
  if (!EqualNoCase(wanted.name, codec.name) || wanted.clock_rate != codec.clock_rate) return false;
  // An rtpmap without a channel count means one channel (RFC 4566); video has none.
  const auto channels = [](uint16_t c) { return c == 0 ? 1 : c; };
  return wanted.channels == 0 || channels(wanted.channels) == channels(codec.channels);
}

SessionDescription BuildOffer(const OfferTransport& transport, const std::vector<OfferSection>& sections) {
  SessionDescription d;
  d.session_id = transport.session_id;
  d.session_version = transport.session_version;
  d.origin_address = "IN IP4 0.0.0.0";
  d.ice_lite = true;
  SdpGroup bundle{"BUNDLE", {}};
  for (const auto& s : sections) bundle.mids.push_back(s.init->mid);
  d.groups.push_back(std::move(bundle));
  d.attributes.push_back({"msid-semantic", " WMS *"});

  const auto candidates = SdpCandidates(transport.candidates);
  for (const auto& s : sections) {
    const TransceiverInit& init = *s.init;
    SdpMedia m;
    m.kind = std::string(ToString(init.kind));
    m.mid = init.mid;
    m.direction = init.direction;
    m.rtcp_mux = true;
    m.ice_ufrag = transport.ice.ufrag;
    m.ice_pwd = transport.ice.pwd;
    m.fingerprint = transport.fingerprint;
    m.setup = transport.setup;
    for (const auto& e : init.extensions) m.extmaps.push_back({e.id, "", e.uri, ""});
    for (const auto& c : init.codecs) {
      m.formats.push_back(std::to_string(c.payload_type));
      m.codecs.push_back({c.payload_type, c.name, c.clock_rate, c.channels, c.fmtp, c.feedback});
    }
    if (s.ssrc != 0) {
      m.msids.push_back({init.stream_id.empty() ? "-" : init.stream_id, init.track_id});
      m.ssrcs.push_back({s.ssrc, "cname", transport.cname});
      if (!init.stream_id.empty()) {
        m.ssrcs.push_back({s.ssrc, "msid", init.track_id.empty() ? init.stream_id : init.stream_id + " " + init.track_id});
      }
    }
    m.candidates = candidates;
    m.end_of_candidates = true;
    d.media.push_back(std::move(m));
  }
  return d;
}

Result<CheckedAnswer> CheckAnswer(const SessionDescription& offer, const std::vector<const TransceiverInit*>& inits,
                                  std::string_view answer_text) {
  auto parsed = SessionDescription::Parse(answer_text);
  if (!parsed) return fail(parsed.error().wrap("parse answer"));
  CheckedAnswer out;
  out.description = std::move(*parsed);
  const SessionDescription& a = out.description;

  if (a.media.size() != offer.media.size()) {
    return fail("answer has {} media sections, the offer {}", a.media.size(), offer.media.size());
  }
  const SdpMedia* tagged = nullptr;  // the section whose transport the bundle uses
  for (size_t i = 0; i < a.media.size(); ++i) {
    const SdpMedia& m = a.media[i];
    if (m.mid != offer.media[i].mid) {
      return fail("answer section {} has mid {}, the offer {}", i, quote(m.mid), quote(offer.media[i].mid));
    }
    if (m.kind != offer.media[i].kind) return fail("answer section {} is {}, not {}", quote(m.mid), m.kind, offer.media[i].kind);
    AnsweredSection s{m, m.port == 0, std::nullopt};
    if (!s.rejected) {
      if (!m.rtcp_mux) return fail("answer section {} does not multiplex RTCP", quote(m.mid));
      for (const auto& wanted : inits[i]->codecs) {
        auto it = std::find_if(m.codecs.begin(), m.codecs.end(), [&](const SdpCodec& c) { return SameCodec(wanted, c); });
        if (it != m.codecs.end()) {
          s.codec = *it;
          break;
        }
      }
      if (!s.codec) return fail("answer section {} has no codec of the offer", quote(m.mid));
      if (!tagged) tagged = &m;
    }
    out.sections.push_back(std::move(s));
  }
  if (!tagged) return fail("answer rejects every media section");

  size_t accepted = 0;
  for (const auto& s : out.sections) accepted += s.rejected ? 0 : 1;
  if (accepted > 1) {
    const SdpGroup* bundle = a.Bundle();
    if (!bundle) return fail("answer does not bundle its media sections");
    for (const auto& s : out.sections) {
      if (!s.rejected && std::find(bundle->mids.begin(), bundle->mids.end(), s.media.mid) == bundle->mids.end()) {
        return fail("answer leaves section {} out of the bundle", quote(s.media.mid));
      }
    }
    if (const auto it = std::find_if(a.media.begin(), a.media.end(), [&](const SdpMedia& m) { return m.mid == bundle->mids.front(); });
        it != a.media.end() && it->port != 0) {
      tagged = &*it;
    }
  }

  out.ice_ufrag = std::string(a.IceUfragOf(*tagged));
  out.ice_pwd = std::string(a.IcePwdOf(*tagged));
  if (out.ice_ufrag.empty() || out.ice_pwd.empty()) return fail("answer has no ICE credentials");
  const Fingerprint* fp = a.FingerprintOf(*tagged);
  if (!fp) return fail("answer has no certificate fingerprint");
  out.fingerprint = *fp;

  const SdpSetup remote = a.SetupOf(*tagged);
  const SdpSetup ours = offer.media.empty() ? SdpSetup::kActpass : offer.media.front().setup;
  const auto role = remote == SdpSetup::kActpass ? std::nullopt : LocalDtlsRole(remote);
  if (!role) return fail("answer has setup:{}, which names no DTLS role", ToString(remote));
  if ((ours == SdpSetup::kActive && *role != DtlsRole::kClient) || (ours == SdpSetup::kPassive && *role != DtlsRole::kServer)) {
    return fail("answer has setup:{}, which conflicts with our setup:{}", ToString(remote), ToString(ours));
  }
  out.local_role = *role;

  // Candidates the agent cannot use (host names such as mDNS .local names) are
  // left out; the peer's checks still reach us from its real addresses.
  for (const auto& m : a.media) {
    if (m.port == 0) continue;
    for (const auto& c : m.candidates) {
      auto cand = Candidate::Parse(c.ToString());
      if (cand && std::find(out.candidates.begin(), out.candidates.end(), *cand) == out.candidates.end()) {
        out.candidates.push_back(std::move(*cand));
      }
    }
  }
  return out;
}

}  // namespace vorlane::rtc::detail
