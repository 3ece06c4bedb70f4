/*
 * Writes and checks the session descriptions of a connection that runs as the ICE-lite side, with
 * its media sections sharing one bundled transport. When we offer, BuildOffer makes the
 * description, and CheckAnswer needs that same description, plus the transceivers in the same
 * order, to judge the reply. When the remote side offers, CheckOffer picks the sections and codecs
 * we take, and BuildAnswer turns that result into our reply. Both checks stop at the first failure
 * and return a value only when everything passed.
 */
#include "peer_sdp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vorlane/core/quote.hpp"

namespace vorlane::rtc::detail {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts to unsigned char are needed since tolower is undefined for a negative char.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Our candidates in SDP form: the ICE unit writes them, the SDP unit reads them.
std::vector<SdpCandidate> SdpCandidates(const std::vector<Candidate>& candidates) {
  std::vector<SdpCandidate> out;
  for (const auto& c : candidates) {
    // The two units share only the text form, so each candidate is written out and parsed again.
    // One whose text does not parse is dropped, so the result can be shorter than the input.
    if (auto s = SdpCandidate::Parse(c.ToString())) out.push_back(std::move(*s));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Sends(SdpDirection d) { return d == SdpDirection::kSendRecv || d == SdpDirection::kSendOnly; }

// Candidates the agent can use, from every section with a port. Host names
// (mDNS .local names) are left out; the peer's checks still reach us from its
// real addresses.
std::vector<Candidate> UsableCandidates(const SessionDescription& d) {
  std::vector<Candidate> out;
  for (const auto& m : d.media) {
    if (m.port == 0) continue;
    for (const auto& c : m.candidates) {
      auto cand = Candidate::Parse(c.ToString());
      if (cand && std::find(out.begin(), out.end(), *cand) == out.end()) out.push_back(std::move(*cand));
    }
  }
  return out;
}

// What every description of ours starts with: ICE-lite, one bundle group
// (its mids added by the caller), any media stream.
SessionDescription ServerDescription(uint64_t session_id, uint64_t session_version) {
  SessionDescription d;
  d.session_id = session_id;
  d.session_version = session_version;
  d.origin_address = "IN IP4 0.0.0.0";
  d.ice_lite = true;
  d.groups.push_back(SdpGroup{"BUNDLE", {}});
  return d;
}

}  // namespace

// Walks the list item by item and returns the first match; keys compare without case, and blanks
// around key and value are cut. The result points into fmtp, so the text behind it must outlive
// the result. An item without '=' is skipped.
std::optional<std::string_view> FmtpParameter(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const auto end = fmtp.find(';');
    std::string_view item = fmtp.substr(0, end);
    // The last item has no ';' after it. Then end is npos and end + 1 wraps to 0, so without this
    // case a text with no match would be read again forever.
    fmtp = end == std::string_view::npos ? std::string_view() : fmtp.substr(end + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (EqualNoCase(Trim(item.substr(0, eq)), key)) return Trim(item.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<H264Profile> H264ProfileOf(std::string_view fmtp) {
  const auto id = FmtpParameter(fmtp, "profile-level-id");
  if (!id) return H264Profile::kConstrainedBaseline;
  // Exactly six hex digits, checked up front, so that stoul below cannot throw.
  if (id->size() != 6 || !std::all_of(id->begin(), id->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // The index counts characters, not bytes: for "42e01f", byte(0) is 0x42 and byte(2) is 0xE0. The
  // last two digits, the level, are never read.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(std::stoul(std::string(id->substr(i, 2)), nullptr, 16)); };
  const uint8_t idc = byte(0);
  const uint8_t iop = byte(2);
  // The flags constraint_set0..5 are the top six bits of profile-iop; the
  // last two are reserved and must be zero.
  if ((iop & 0x03) != 0) return std::nullopt;
  const bool set0 = iop & 0x80, set1 = iop & 0x40, set4 = iop & 0x08, set5 = iop & 0x04;
  // The flags say which stricter profile the stream also obeys, so one profile can be spelled in
  // several ways. 42e01f has 0x40 set in 0xE0 and is constrained baseline; 4de01f is the same by
  // way of 0x80; 640c1f has both 0x08 and 0x04 and is constrained high.
  switch (idc) {
    case 0x42: return set1 ? H264Profile::kConstrainedBaseline : H264Profile::kBaseline;
    case 0x4D: return set0 ? H264Profile::kConstrainedBaseline : H264Profile::kMain;
    case 0x58: return set0 && set1 ? H264Profile::kConstrainedBaseline : H264Profile::kOther;
    case 0x64: return set4 && set5 ? H264Profile::kConstrainedHigh : H264Profile::kHigh;
    default: break;
  }
  return H264Profile::kOther;
}

// Payload types and feedback are not compared, since each description numbers its own codecs. The
// arguments are not interchangeable: a zero channel count in wanted turns the channel check off,
// one in codec means one channel.
bool SameCodec(const CodecSpec& wanted, const SdpCodec& codec) {
  if (!EqualNoCase(wanted.name, codec.name) || wanted.clock_rate != codec.clock_rate) return false;
  if (EqualNoCase(wanted.name, "H264")) {
    // The packetization mode changes the payload format (mode 0 is one NAL
    // unit per packet, the default); the profile decides which decoders
    // can take the stream. Levels may differ: we never decode.
    const auto mode = [](std::string_view fmtp) { return FmtpParameter(fmtp, "packetization-mode").value_or("0"); };
    const auto profile = H264ProfileOf(codec.fmtp);
    // The test of profile is needed because two empty optionals compare equal: without it, two
    // malformed profile-level-ids would count as a match.
    return mode(wanted.fmtp) == mode(codec.fmtp) && profile && profile == H264ProfileOf(wanted.fmtp);
  }
  // An rtpmap without a channel count means one channel (RFC 4566); video has none.
  const auto channels = [](uint16_t c) { return c == 0 ? 1 : c; };
  return wanted.channels == 0 || channels(wanted.channels) == channels(codec.channels);
}

SessionDescription BuildOffer(const OfferTransport& transport, const std::vector<OfferSection>& sections) {
  SessionDescription d = ServerDescription(transport.session_id, transport.session_version);
  for (const auto& s : sections) d.groups.front().mids.push_back(s.init->mid);
  d.attributes.push_back({"msid-semantic", " WMS *"});

  const auto candidates = SdpCandidates(transport.candidates);
  for (const auto& s : sections) {
    const TransceiverInit& init = *s.init;
    SdpMedia m;
    m.kind = std::string(ToString(init.kind));
    m.mid = init.mid;
    m.direction = s.stopped ? SdpDirection::kInactive : init.direction;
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
    // Only a zero ssrc leaves the stream lines out; the stopped flag changes the direction alone.
    // In msid a "-" stands for no stream.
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

  // Has to come before the loop, which reads offer.media and inits at the answer's index.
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
    // The section is copied, so it does not depend on pointers into the description. A rejected
    // one skips the checks for RTCP and codecs, but its mid and kind have been checked above.
    AnsweredSection s{m, m.port == 0, std::nullopt};
    if (!s.rejected) {
      if (!m.rtcp_mux) return fail("answer section {} does not multiplex RTCP", quote(m.mid));
      // Our codecs are the outer loop, so our order of preference wins over the answer's. What is
      // kept is the answer's entry, with its own payload type: opus offered as 111 may come back
      // as 109.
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
    // The first mid of the group names the shared transport, unless that section is rejected or
    // not in the answer; then the first accepted one stays. front() is valid because the loop
    // above found every accepted mid in the list.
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
  // An answer has to choose, so actpass is turned down before LocalDtlsRole is asked. CheckOffer
  // has no such test, as an offer may leave the choice to us.
  const auto role = remote == SdpSetup::kActpass ? std::nullopt : LocalDtlsRole(remote);
  if (!role) return fail("answer has setup:{}, which names no DTLS role", ToString(remote));
  // If we offered actpass, either role fits. If we offered active we must be the client, and if
  // passive the server, or both ends would take the same role.
  if ((ours == SdpSetup::kActive && *role != DtlsRole::kClient) || (ours == SdpSetup::kPassive && *role != DtlsRole::kServer)) {
    return fail("answer has setup:{}, which conflicts with our setup:{}", ToString(remote), ToString(ours));
  }
  out.local_role = *role;

  out.candidates = UsableCandidates(a);
  return out;
}

Result<CheckedOffer> CheckOffer(std::string_view offer_text, const AnswerPolicy& policy) {
  auto parsed = SessionDescription::Parse(offer_text);
  if (!parsed) return fail(parsed.error().wrap("parse offer"));
  CheckedOffer out;
  out.description = std::move(*parsed);
  const SessionDescription& o = out.description;
  if (o.media.empty()) return fail("offer has no media section");

  std::vector<std::string_view> mids;
  const SdpMedia* first = nullptr;
  for (const auto& m : o.media) {
    // The section points into out.description, which therefore must not change once this loop has
    // begun. Kinds other than video are noted as audio here, but the ones that are neither are
    // rejected below.
    OfferedSection s{&m, m.kind == "video" ? MediaKind::kVideo : MediaKind::kAudio, false, std::nullopt,
                     SdpDirection::kInactive, {}};
    // A missing or repeated mid fails the whole offer, even on a section we would reject, because
    // the bundle and our answer refer to sections by mid.
    if (m.mid.empty()) return fail("offer has a media section without a mid");
    if (std::find(mids.begin(), mids.end(), m.mid) != mids.end()) return fail("offer uses mid {} twice", quote(m.mid));
    mids.push_back(m.mid);
    const std::vector<CodecSpec>* ours = m.kind == "video" ? &policy.video : m.kind == "audio" ? &policy.audio : nullptr;
    if (m.port == 0) {
      s.why_rejected = "stopped by the offerer";
    } else if (!ours || m.protocol.find("RTP/SAVPF") == std::string::npos) {
      s.why_rejected = fmt::format("{} over {} is not served", m.kind, m.protocol);
    } else {
      // The offerer's order is its preference: take its first codec we speak.
      for (const auto& c : m.codecs) {
        if (std::any_of(ours->begin(), ours->end(), [&](const CodecSpec& w) { return SameCodec(w, c); })) {
          s.codec = c;
          break;
        }
      }
      if (!s.codec) s.why_rejected = "no codec we receive";
    }
    if (s.why_rejected.empty()) {
      if (!m.rtcp_mux) return fail("offer section {} does not multiplex RTCP", quote(m.mid));
      s.accepted = true;
      s.answer_direction = Sends(m.direction) ? SdpDirection::kRecvOnly : SdpDirection::kInactive;
      if (!first) first = &m;
    }
    out.sections.push_back(std::move(s));
  }
  if (!first) return fail("offer has no media section we can receive");

  size_t accepted = 0;
  for (const auto& s : out.sections) accepted += s.accepted ? 1 : 0;
  const SdpGroup* bundle = o.Bundle();
  if (accepted > 1 && !bundle) return fail("offer does not bundle its media sections");
  const SdpMedia* tagged = first;
  // CheckAnswer looks at the group only when several sections are accepted. Here a group that is
  // present must name every section we accept, even a single one.
  if (bundle) {
    for (const auto& s : out.sections) {
      if (s.accepted && std::find(bundle->mids.begin(), bundle->mids.end(), s.media->mid) == bundle->mids.end()) {
        return fail("offer leaves section {} out of the bundle", quote(s.media->mid));
      }
    }
    // The first mid of the group names the section whose transport everyone shares.
    for (const auto& s : out.sections) {
      if (s.accepted && s.media->mid == bundle->mids.front()) tagged = s.media;
    }
  }

  out.ice = {std::string(o.IceUfragOf(*tagged)), std::string(o.IcePwdOf(*tagged))};
  if (out.ice.ufrag.empty() || out.ice.pwd.empty()) return fail("offer has no ICE credentials");
  const Fingerprint* fp = o.FingerprintOf(*tagged);
  if (!fp) return fail("offer has no certificate fingerprint");
  out.fingerprint = *fp;
  const auto role = LocalDtlsRole(o.SetupOf(*tagged));
  if (!role) return fail("offer has setup:{}, which leaves no DTLS role", ToString(o.SetupOf(*tagged)));
  out.local_role = *role;
  out.candidates = UsableCandidates(o);
  return out;
}

// Expects the result of CheckOffer, whose accepted sections always have a codec, so the optional
// is read without a check. Sections are written in offer order, rejected ones included.
SessionDescription BuildAnswer(const CheckedOffer& offer, const AnswerTransport& transport, const AnswerPolicy& policy) {
  SessionDescription d = ServerDescription(transport.session_id, transport.session_version);
  std::vector<std::string>& bundled = d.groups.front().mids;
  const auto candidates = SdpCandidates(transport.candidates);
  for (const auto& s : offer.sections) {
    const SdpMedia& om = *s.media;
    SdpMedia m;
    m.kind = om.kind;
    m.protocol = om.protocol;
    m.mid = om.mid;
    if (!s.accepted) {
      // A rejected section keeps its place and mid with port 0 and the
      // offer's first format, as an answer must list one.
      m.port = 0;
      m.formats = om.formats.empty() ? std::vector<std::string>{"0"} : std::vector<std::string>{om.formats.front()};
      m.direction = SdpDirection::kInactive;
      d.media.push_back(std::move(m));
      continue;
    }
    bundled.push_back(om.mid);
    m.direction = s.answer_direction;
    m.rtcp_mux = true;
    m.ice_ufrag = transport.ice.ufrag;
    m.ice_pwd = transport.ice.pwd;
    m.fingerprint = transport.fingerprint;
    m.setup = SetupFor(offer.local_role);
    // The offer's ids are kept, since the offerer has already tied them to these URIs.
    for (const auto& e : om.extmaps) {
      if (std::find(policy.extensions.begin(), policy.extensions.end(), e.uri) != policy.extensions.end()) {
        m.extmaps.push_back({e.id, "", e.uri, ""});
      }
    }
    SdpCodec codec = *s.codec;
    std::vector<std::string> feedback;
    // Works on what the offer listed, so the answer never adds feedback the offerer did not name.
    for (const auto& f : codec.feedback) {
      if (f == "nack" || f == "nack pli" || f == "ccm fir") feedback.push_back(f);
    }
    codec.feedback = std::move(feedback);
    m.formats = {std::to_string(codec.payload_type)};
    m.codecs = {std::move(codec)};
    m.candidates = candidates;
    m.end_of_candidates = true;
    d.media.push_back(std::move(m));
  }
  return d;
}

}  // namespace vorlane::rtc::detail
