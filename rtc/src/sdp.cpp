/*
 * Turns SDP text into a SessionDescription and back. Parser goes line by line: before the first m=
 * line values go to the session, afterwards to the section that media_ points at. Codec lines are
 * staged by payload type and put in order when the next m= line or the end of the text closes the
 * section. Lines and attributes without a field of their own are kept as text, so ToString can
 * write them again, though in its own fixed order. The lookups ending in Of let a media section
 * fall back to session values.
 */
#include "vorlane/rtc/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "vorlane/core/quote.hpp"

namespace vorlane::rtc {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks count as one separator, so no field is empty. The fields are views into s and
// last only as long as its text.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Splits "head rest" at the first run of blanks; rest is trimmed.
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view s) {
  s = Trim(s);
  size_t i = 0;
  while (i < s.size() && !IsSpace(s[i])) ++i;
  return {s.substr(0, i), Trim(s.substr(i))};
}

// Accepts s only if all of it is a number that fits T: "", "96x" and, for a uint8_t, "300" fail.
// Use out only after true, because "96x" stores 96 before the trailing character is noticed.
template <typename T>
bool Number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold;
  // hence the unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Outside text in messages: quoted and cut short.
std::string Shown(std::string_view s) { return quote(s.substr(0, 64)); }

std::optional<SdpDirection> DirectionFrom(std::string_view name) {
  if (name == "sendrecv") return SdpDirection::kSendRecv;
  if (name == "sendonly") return SdpDirection::kSendOnly;
  if (name == "recvonly") return SdpDirection::kRecvOnly;
  if (name == "inactive") return SdpDirection::kInactive;
  return std::nullopt;
}

// No value means an unknown word, which differs from kUnset; Attribute then keeps the line as
// text.
std::optional<SdpSetup> SetupFrom(std::string_view value) {
  if (value == "actpass") return SdpSetup::kActpass;
  if (value == "active") return SdpSetup::kActive;
  if (value == "passive") return SdpSetup::kPassive;
  if (value == "holdconn") return SdpSetup::kHoldconn;
  return std::nullopt;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string_view ToString(SdpDirection d) {
  switch (d) {
    case SdpDirection::kSendRecv: return "sendrecv";
    case SdpDirection::kSendOnly: return "sendonly";
    case SdpDirection::kRecvOnly: return "recvonly";
    case SdpDirection::kInactive: return "inactive";
  }
  return "sendrecv";
}

std::string_view ToString(SdpSetup s) {
  switch (s) {
    case SdpSetup::kUnset: return "";
    case SdpSetup::kActpass: return "actpass";
    case SdpSetup::kActive: return "active";
    case SdpSetup::kPassive: return "passive";
    case SdpSetup::kHoldconn: return "holdconn";
  }
  return "";
}

// Picks the side of the handshake opposite to the peer's. An active peer starts it, so this side
// is the server; an unset value is treated the same way. With actpass the peer leaves the choice
// open and this side becomes the client. For holdconn there is no role.
std::optional<DtlsRole> LocalDtlsRole(SdpSetup remote) {
  switch (remote) {
    case SdpSetup::kUnset:
    case SdpSetup::kActive: return DtlsRole::kServer;
    case SdpSetup::kPassive:
    case SdpSetup::kActpass: return DtlsRole::kClient;
    case SdpSetup::kHoldconn: return std::nullopt;
  }
  return std::nullopt;
}

// ---- candidates ----

Result<SdpCandidate> SdpCandidate::Parse(std::string_view text) {
  // Takes the bare value as well as text starting with "candidate:" in any letter case or with
  // "a=candidate:".
  text = Trim(text);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.size() >= 10 && Lower(text.substr(0, 10)) == "candidate:") text.remove_prefix(10);
  const auto f = Fields(text);
  // The fixed part is foundation, component, transport, priority, address, port, the word typ and
  // the type. Checking the count here makes f[0] to f[7] valid and keeps f.size() - 8 below from
  // wrapping.
  if (f.size() < 8) return fail("sdp: candidate has {} fields, needs at least 8", f.size());
  SdpCandidate c;
  if (f[0].size() > 32) return fail("sdp: candidate foundation longer than 32 characters");
  c.foundation = std::string(f[0]);
  if (!Number(f[1], c.component) || c.component < 1 || c.component > 256) {
    return fail("sdp: candidate component {} invalid", Shown(f[1]));
  }
  // Stored in lower case, so UDP and udp compare equal and ToString writes udp.
  c.transport = Lower(f[2]);
  if (!Number(f[3], c.priority)) return fail("sdp: candidate priority {} invalid", Shown(f[3]));
  if (f[4].size() > 255) return fail("sdp: candidate address too long");
  c.address = std::string(f[4]);
  if (!Number(f[5], c.port)) return fail("sdp: candidate port {} invalid", Shown(f[5]));
  if (f[6] != "typ") return fail("sdp: candidate has {} where \"typ\" belongs", Shown(f[6]));
  c.type = std::string(f[7]);
  if ((f.size() - 8) % 2 != 0) return fail("sdp: candidate extension {} has no value", Shown(f.back()));
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") {
      c.related_address = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      uint16_t port = 0;
      if (!Number(f[i + 1], port)) return fail("sdp: candidate rport {} invalid", Shown(f[i + 1]));
      c.related_port = port;
    } else if (f[i] == "tcptype") {
      c.tcp_type = std::string(f[i + 1]);
    } else {
      c.extensions.emplace_back(f[i], f[i + 1]);
    }
  }
  return c;
}

std::string SdpCandidate::ToString() const {
  std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, transport, priority,
                              address, port, type);
  if (!related_address.empty()) s += " raddr " + related_address;
  // Tests for presence, not for zero, so a port of 0 is still written.
  if (related_port) s += fmt::format(" rport {}", *related_port);
  if (!tcp_type.empty()) s += " tcptype " + tcp_type;
  for (const auto& [name, value] : extensions) s += fmt::format(" {} {}", name, value);
  return s;
}

// ---- media helpers ----

const SdpCodec* SdpMedia::FindCodec(uint8_t payload_type) const {
  for (const auto& c : codecs) {
    if (c.payload_type == payload_type) return &c;
  }
  return nullptr;
}

std::optional<uint16_t> SdpMedia::ExtmapId(std::string_view uri) const {
  for (const auto& e : extmaps) {
    if (e.uri == uri) return e.id;
  }
  return std::nullopt;
}

// The section's own value comes first, then the session's; null if neither has one. The pointer
// refers into m or this object and must not outlive it.
const Fingerprint* SessionDescription::FingerprintOf(const SdpMedia& m) const {
  if (m.fingerprint) return &*m.fingerprint;
  return fingerprint ? &*fingerprint : nullptr;
}

SdpSetup SessionDescription::SetupOf(const SdpMedia& m) const { return m.setup != SdpSetup::kUnset ? m.setup : setup; }

// An empty string counts as not given. The ufrag and the pwd fall back separately.
std::string_view SessionDescription::IceUfragOf(const SdpMedia& m) const {
  return m.ice_ufrag.empty() ? std::string_view(ice_ufrag) : std::string_view(m.ice_ufrag);
}

std::string_view SessionDescription::IcePwdOf(const SdpMedia& m) const {
  return m.ice_pwd.empty() ? std::string_view(ice_pwd) : std::string_view(m.ice_pwd);
}

const SdpGroup* SessionDescription::Bundle() const {
  for (const auto& g : groups) {
    if (g.semantics == "BUNDLE") return &g;
  }
  return nullptr;
}

// ---- parser ----

namespace {

// Holds the state of one parse. Run moves the result out at the end, so a Parser serves a single
// call.
class Parser {
 public:
  explicit Parser(const SdpLimits& limits) : limits_(limits) {}

  Result<SessionDescription> Run(std::string_view text) {
    if (text.size() > limits_.max_bytes) return fail("sdp: description larger than {} bytes", limits_.max_bytes);
    bool seen_version = false;
    bool seen_origin = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      // Blank lines count too, so the number in an error matches the text.
      ++line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Measured before trailing blanks are cut, so these count towards the limit.
      if (line.size() > limits_.max_line_length) {
        return Fail(fmt::format("longer than {} bytes", limits_.max_line_length));
      }
      while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
      if (line.empty()) continue;
      // A carriage return inside a line is refused here, so text kept from a line cannot add line
      // breaks when ToString writes it.
      for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return Fail("has a control character");
      }
      // The length test has to come first, as it guards line[1]; "a=" with nothing after it
      // passes.
      if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
        return Fail(fmt::format("{} is not a type=value line", Shown(line)));
      }
      const char type = line[0];
      const std::string_view value = line.substr(2);
      // The first line that is not blank must be v=0, and it is not counted against the section
      // limit.
      if (!seen_version) {
        if (type != 'v' || value != "0") return Fail("a description starts with v=0");
        seen_version = true;
        continue;
      }
      if (++lines_in_section_ > limits_.max_lines_per_section) {
        return Fail(fmt::format("more than {} lines in one section", limits_.max_lines_per_section));
      }
      Result<void> r;
      if (type == 'm') {
        r = StartMedia(value);
      } else if (type == 'a') {
        r = Attribute(value);
      } else if (media_) {
        // There is no way back to session level: once a section is open, further lines belong to
        // it or to a later one.
        r = MediaLine(type, line, value);
      } else {
        // Only an o= line before the first m= line counts as the origin.
        if (type == 'o') seen_origin = true;
        r = SessionLine(type, line, value);
      }
      if (!r) return std::unexpected(r.error());
    }
    if (!seen_version) return fail("sdp: empty description");
    if (!seen_origin) return fail("sdp: no o= line");
    // No further m= line closes the last section, so its codecs are put in order here.
    if (auto r = FinishMedia(); !r) return std::unexpected(r.error());
    // sd_ is a member, so it would be copied without the explicit move.
    return std::move(sd_);
  }

 private:
  std::unexpected<Error> Fail(std::string_view why) const { return fail("sdp: line {}: {}", line_, why); }

  Result<void> SessionLine(char type, std::string_view line, std::string_view value) {
    switch (type) {
      case 'o': {
        const auto f = Fields(value);
        // Needs exactly six fields, with numbers in the second and third. The last three are
        // joined by single blanks into origin_address, which ToString writes as one piece.
        if (f.size() != 6 || !Number(f[1], sd_.session_id) || !Number(f[2], sd_.session_version)) {
          return Fail(fmt::format("invalid origin {}", Shown(value)));
        }
        sd_.origin_username = std::string(f[0]);
        sd_.origin_address = fmt::format("{} {} {}", f[3], f[4], f[5]);
        return {};
      }
      case 's': sd_.session_name = std::string(value); return {};
      case 't': sd_.timing = std::string(Trim(value)); return {};
      case 'c': sd_.connection = std::string(Trim(value)); return {};
      // The whole line with its type letter is kept, so it can be written unchanged. For s, t and
      // c a repeated line replaces the earlier one.
      default: sd_.other_lines.emplace_back(line); return {};
    }
  }

  Result<void> MediaLine(char type, std::string_view line, std::string_view value) {
    if (type == 'c') {
      media_->connection = std::string(Trim(value));
    } else {
      media_->other_lines.emplace_back(line);
    }
    return {};
  }

  Result<void> StartMedia(std::string_view value) {
    // The open section must be finished first: the push_back below may move sd_.media in memory
    // and leave media_ pointing at the old place.
    if (auto r = FinishMedia(); !r) return r;
    if (sd_.media.size() >= limits_.max_media_sections) {
      return Fail(fmt::format("more than {} media sections", limits_.max_media_sections));
    }
    const auto f = Fields(value);
    if (f.size() < 3) return Fail(fmt::format("invalid media line {}", Shown(value)));
    SdpMedia m;
    m.kind = std::string(f[0]);
    // "port/count" is allowed; WebRTC never uses the count.
    const std::string_view port = f[1].substr(0, f[1].find('/'));
    // "9/2" is read as 9; without a slash find returns npos and the whole field is used.
    if (!Number(port, m.port)) return Fail(fmt::format("invalid media port {}", Shown(f[1])));
    m.protocol = std::string(f[2]);
    for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
    // Leaves the section without a c= value until its own c= line sets one; WriteMedia writes no
    // c= line for an empty value.
    m.connection.clear();
    sd_.media.push_back(std::move(m));
    // Valid until the next push_back, which happens only in this method.
    media_ = &sd_.media.back();
    staged_.clear();
    lines_in_section_ = 0;
    return {};
  }

  // Codecs are gathered by payload type while the section is read (rtpmap, fmtp
  // and rtcp-fb lines may come in any order) and put in m= line order at its end.
  SdpCodec& Staged(uint8_t pt) {
    for (auto& c : staged_) {
      if (c.payload_type == pt) return c;
    }
    // An fmtp or rtcp-fb line may create the entry before its rtpmap; until then the name is
    // empty. The reference returned below ends when a later call appends.
    staged_.push_back(SdpCodec{});
    staged_.back().payload_type = pt;
    return staged_.back();
  }

  // Orders the staged codecs by the section's formats. With formats 111 96 and rtpmap lines for
  // 96, 97 and 111, the result is 111, 96, 97. Entries that never got an rtpmap have no name and
  // are left out.
  Result<void> FinishMedia() {
    if (!media_) return {};
    std::vector<SdpCodec> ordered;
    for (const auto& fmt : media_->formats) {
      uint8_t pt = 0;
      // Formats need not be payload types (data channels use a word here), so others are skipped,
      // not refused.
      if (!Number(fmt, pt)) continue;
      for (auto& c : staged_) {
        if (c.payload_type == pt && !c.name.empty()) {
          ordered.push_back(std::move(c));
          // A moved-from string has no defined content, so the name is cleared to mark the entry
          // as taken; the second loop and a repeated format rely on this.
          c.name.clear();
          break;
        }
      }
    }
    for (auto& c : staged_) {  // described but missing from the m= line
      if (!c.name.empty()) ordered.push_back(std::move(c));
    }
    media_->codecs = std::move(ordered);
    staged_.clear();
    return {};
  }

  Result<uint8_t> PayloadType(std::string_view text) {
    // Read as unsigned so that 128 and above reach the range test. RTP has seven bits for the
    // type.
    unsigned pt = 0;
    if (!Number(text, pt) || pt > 127) return Fail(fmt::format("invalid payload type {}", Shown(text)));
    return static_cast<uint8_t>(pt);
  }

  // Handles attributes of both levels. A name is acted on only in its expected shape, with or
  // without a value; in another shape it falls through and ends up in attributes as text.
  Result<void> Attribute(std::string_view text) {
    const size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const std::optional<std::string_view> raw =
        colon == std::string_view::npos ? std::nullopt : std::optional(text.substr(colon + 1));
    const std::string_view value = raw ? Trim(*raw) : std::string_view();
    // Keeps the untrimmed value and tells "a=x:" (an empty value) from "a=x" (none), so each is
    // written back in its own form.
    auto keep = [&](std::vector<SdpAttribute>& into) -> Result<void> {
      into.push_back(SdpAttribute{std::string(name), raw ? std::optional(std::string(*raw)) : std::nullopt});
      return {};
    };

    // Attributes valid at both levels.
    std::string& ufrag = media_ ? media_->ice_ufrag : sd_.ice_ufrag;
    std::string& pwd = media_ ? media_->ice_pwd : sd_.ice_pwd;
    std::optional<Fingerprint>& fingerprint = media_ ? media_->fingerprint : sd_.fingerprint;
    SdpSetup& setup = media_ ? media_->setup : sd_.setup;
    std::vector<SdpAttribute>& attributes = media_ ? media_->attributes : sd_.attributes;

    if (name == "ice-ufrag" && raw) {
      ufrag = std::string(value);
      return {};
    }
    if (name == "ice-pwd" && raw) {
      pwd = std::string(value);
      return {};
    }
    if (name == "ice-options" && raw) {
      auto& options = media_ ? media_->ice_options : sd_.ice_options;
      for (auto o : Fields(value)) options.emplace_back(o);
      return {};
    }
    // The first readable fingerprint wins; later ones fall through and are kept as text.
    if (name == "fingerprint" && raw && !fingerprint) {
      // One we cannot read (an unknown hash) is kept as a plain attribute.
      if (auto fp = Fingerprint::Parse(value)) {
        fingerprint = std::move(*fp);
        return {};
      }
      return keep(attributes);
    }
    if (name == "setup" && raw) {
      if (auto s = SetupFrom(value)) {
        setup = *s;
        return {};
      }
      return keep(attributes);
    }
    if (name == "extmap-allow-mixed" && !raw) {
      (media_ ? media_->extmap_allow_mixed : sd_.extmap_allow_mixed) = true;
      return {};
    }
    if (!media_) {
      if (name == "ice-lite" && !raw) {
        sd_.ice_lite = true;
        return {};
      }
      if (name == "group" && raw) {
        const auto f = Fields(value);
        if (f.empty()) return Fail("empty group");
        SdpGroup g{std::string(f[0]), {}};
        for (size_t i = 1; i < f.size(); ++i) g.mids.emplace_back(f[i]);
        sd_.groups.push_back(std::move(g));
        return {};
      }
      return keep(attributes);
    }
    return MediaAttribute(name, raw, value, keep);
  }

  template <typename Keep>
  Result<void> MediaAttribute(std::string_view name, std::optional<std::string_view> raw, std::string_view value,
                              Keep& keep) {
    // Attribute returns before this call when no section is open, so media_ is not null.
    SdpMedia& m = *media_;
    if (!raw) {
      if (auto d = DirectionFrom(name)) {
        m.direction = *d;
        return {};
      }
      if (name == "rtcp-mux") return Flag(m.rtcp_mux);
      if (name == "rtcp-mux-only") return Flag(m.rtcp_mux_only);
      if (name == "rtcp-rsize") return Flag(m.rtcp_rsize);
      if (name == "bundle-only") return Flag(m.bundle_only);
      if (name == "end-of-candidates") return Flag(m.end_of_candidates);
      return keep(m.attributes);
    }
    if (name == "mid") {
      m.mid = std::string(value);
      return {};
    }
    if (name == "msid") {
      auto [stream, track] = SplitFirst(value);
      m.msids.push_back(SdpMsid{std::string(stream), std::string(track)});
      return {};
    }
    if (name == "rtpmap") {
      auto [pt_text, encoding] = SplitFirst(value);
      auto pt = PayloadType(pt_text);
      if (!pt) return std::unexpected(pt.error());
      const size_t slash = encoding.find('/');
      // An empty name must be refused, because the name is what marks an entry as having its
      // rtpmap.
      if (slash == std::string_view::npos || slash == 0) return Fail(fmt::format("invalid rtpmap {}", Shown(value)));
      std::string_view rate = encoding.substr(slash + 1);
      std::string_view channels;
      // opus/48000/2 gives rate 48000 and channels 2; VP8/90000 has no second slash and leaves
      // c.channels at its default.
      if (const size_t second = rate.find('/'); second != std::string_view::npos) {
        channels = rate.substr(second + 1);
        rate = rate.substr(0, second);
      }
      SdpCodec& c = Staged(*pt);
      // The entry may already exist from fmtp or rtcp-fb; only a set name means a repeated rtpmap.
      if (!c.name.empty()) return Fail(fmt::format("second rtpmap for payload type {}", *pt));
      if (!Number(rate, c.clock_rate) || (!channels.empty() && !Number(channels, c.channels))) {
        return Fail(fmt::format("invalid rtpmap {}", Shown(value)));
      }
      c.name = std::string(encoding.substr(0, slash));
      return {};
    }
    if (name == "fmtp" || name == "rtcp-fb") {
      auto [pt_text, rest] = SplitFirst(value);
      if (pt_text == "*") return keep(m.attributes);  // wildcard feedback applies to every codec
      auto pt = PayloadType(pt_text);
      if (!pt) return std::unexpected(pt.error());
      SdpCodec& c = Staged(*pt);
      if (name == "fmtp") {
        // A second fmtp line replaces the first, while feedback lines add up.
        c.fmtp = std::string(rest);
      } else {
        c.feedback.emplace_back(rest);
      }
      return {};
    }
    if (name == "extmap") {
      auto [head, rest] = SplitFirst(value);
      auto [uri, attrs] = SplitFirst(rest);
      SdpExtmap e;
      const size_t slash = head.find('/');
      // Id 0 means padding in an RTP extension block, and 255 is the largest id the two-byte form
      // can carry.
      if (!Number(head.substr(0, slash), e.id) || e.id == 0 || e.id > 255 || uri.empty()) {
        return Fail(fmt::format("invalid extmap {}", Shown(value)));
      }
      if (slash != std::string_view::npos) {
        // "3/sendonly" gives id 3 and direction sendonly.
        e.direction = std::string(head.substr(slash + 1));
        if (!DirectionFrom(e.direction)) return Fail(fmt::format("invalid extmap direction {}", Shown(e.direction)));
      }
      e.uri = std::string(uri);
      e.attributes = std::string(attrs);
      m.extmaps.push_back(std::move(e));
      return {};
    }
    if (name == "ssrc") {
      auto [id, rest] = SplitFirst(value);
      SdpSsrc s;
      if (!Number(id, s.ssrc)) return Fail(fmt::format("invalid ssrc {}", Shown(id)));
      // Only the first colon splits, so the value may hold more of them: "7 cname:a:b" gives cname
      // and a:b.
      const size_t colon = rest.find(':');
      s.attribute = std::string(rest.substr(0, colon));
      if (colon != std::string_view::npos) s.value = std::string(rest.substr(colon + 1));
      m.ssrcs.push_back(std::move(s));
      return {};
    }
    if (name == "ssrc-group") {
      const auto f = Fields(value);
      if (f.empty()) return Fail("empty ssrc-group");
      SdpSsrcGroup g{std::string(f[0]), {}};
      for (size_t i = 1; i < f.size(); ++i) {
        uint32_t ssrc = 0;
        if (!Number(f[i], ssrc)) return Fail(fmt::format("invalid ssrc {} in ssrc-group", Shown(f[i])));
        g.ssrcs.push_back(ssrc);
      }
      m.ssrc_groups.push_back(std::move(g));
      return {};
    }
    if (name == "candidate") {
      // A candidate we cannot read is kept as text rather than failing the whole
      // description: the others may still connect.
      if (auto c = SdpCandidate::Parse(value)) {
        m.candidates.push_back(std::move(*c));
        return {};
      }
      return keep(m.attributes);
    }
    return keep(m.attributes);
  }

  static Result<void> Flag(bool& flag) {
    flag = true;
    return {};
  }

  // A reference, so the caller's limits must outlive the parser.
  const SdpLimits& limits_;
  SessionDescription sd_;
  // Null while at session level, then points into sd_.media.
  SdpMedia* media_ = nullptr;
  std::vector<SdpCodec> staged_;
  size_t line_ = 0;
  size_t lines_in_section_ = 0;
};

// Ends lines with CR LF as SDP asks, although the parser also accepts a bare LF.
void Line(std::string& out, std::string_view text) {
  out += text;
  out += "\r\n";
}

void WriteAttributes(std::string& out, const std::vector<SdpAttribute>& attributes) {
  for (const auto& a : attributes) {
    Line(out, a.value ? fmt::format("a={}:{}", a.name, *a.value) : fmt::format("a={}", a.name));
  }
}

// Shared by both levels. Callers pass only the values set at their own level, so a section does
// not repeat what it takes from the session.
void WriteTransport(std::string& out, const std::string& ufrag, const std::string& pwd,
                    const std::vector<std::string>& options, const std::optional<Fingerprint>& fingerprint,
                    SdpSetup setup) {
  if (!ufrag.empty()) Line(out, "a=ice-ufrag:" + ufrag);
  if (!pwd.empty()) Line(out, "a=ice-pwd:" + pwd);
  if (!options.empty()) Line(out, "a=ice-options:" + Join(options, " "));
  if (fingerprint) Line(out, "a=fingerprint:" + fingerprint->ToString());
  if (setup != SdpSetup::kUnset) Line(out, fmt::format("a=setup:{}", ToString(setup)));
}

// Writes in a fixed order: c= and other plain lines precede the attributes, and attributes kept as
// text come last. Codecs go out in their stored order.
void WriteMedia(std::string& out, const SdpMedia& m) {
  std::string mline = fmt::format("m={} {} {}", m.kind, m.port, m.protocol);
  for (const auto& f : m.formats) mline += " " + f;
  Line(out, mline);
  if (!m.connection.empty()) Line(out, "c=" + m.connection);
  for (const auto& l : m.other_lines) Line(out, l);
  WriteTransport(out, m.ice_ufrag, m.ice_pwd, m.ice_options, m.fingerprint, m.setup);
  if (!m.mid.empty()) Line(out, "a=mid:" + m.mid);
  if (m.extmap_allow_mixed) Line(out, "a=extmap-allow-mixed");
  for (const auto& e : m.extmaps) {
    std::string s = fmt::format("a=extmap:{}", e.id);
    if (!e.direction.empty()) s += "/" + e.direction;
    s += " " + e.uri;
    if (!e.attributes.empty()) s += " " + e.attributes;
    Line(out, s);
  }
  // Written even when the text that was parsed had no direction line.
  Line(out, fmt::format("a={}", ToString(m.direction)));
  for (const auto& id : m.msids) Line(out, id.track.empty() ? "a=msid:" + id.stream : "a=msid:" + id.stream + " " + id.track);
  if (m.rtcp_mux) Line(out, "a=rtcp-mux");
  if (m.rtcp_mux_only) Line(out, "a=rtcp-mux-only");
  if (m.rtcp_rsize) Line(out, "a=rtcp-rsize");
  if (m.bundle_only) Line(out, "a=bundle-only");
  for (const auto& c : m.codecs) {
    // Zero channels means not given, and the third part is dropped.
    Line(out, c.channels ? fmt::format("a=rtpmap:{} {}/{}/{}", c.payload_type, c.name, c.clock_rate, c.channels)
                         : fmt::format("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate));
    for (const auto& fb : c.feedback) Line(out, fmt::format("a=rtcp-fb:{} {}", c.payload_type, fb));
    if (!c.fmtp.empty()) Line(out, fmt::format("a=fmtp:{} {}", c.payload_type, c.fmtp));
  }
  for (const auto& g : m.ssrc_groups) {
    std::string s = "a=ssrc-group:" + g.semantics;
    for (uint32_t ssrc : g.ssrcs) s += fmt::format(" {}", ssrc);
    Line(out, s);
  }
  for (const auto& s : m.ssrcs) {
    // An empty value drops the colon as well, leaving only the attribute name.
    Line(out, s.value.empty() ? fmt::format("a=ssrc:{} {}", s.ssrc, s.attribute)
                              : fmt::format("a=ssrc:{} {}:{}", s.ssrc, s.attribute, s.value));
  }
  for (const auto& c : m.candidates) Line(out, "a=" + c.ToString());
  if (m.end_of_candidates) Line(out, "a=end-of-candidates");
  WriteAttributes(out, m.attributes);
}

}  // namespace

Result<SessionDescription> SessionDescription::Parse(std::string_view text, const SdpLimits& limits) {
  return Parser(limits).Run(text);
}

// Session lines come first and media sections last, since an m= line ends the session part for the
// parser. s= and t= are written even when empty, while an empty c= is left out.
std::string SessionDescription::ToString() const {
  std::string out;
  Line(out, "v=0");
  Line(out, fmt::format("o={} {} {} {}", origin_username, session_id, session_version, origin_address));
  Line(out, "s=" + session_name);
  if (!connection.empty()) Line(out, "c=" + connection);
  Line(out, "t=" + timing);
  for (const auto& l : other_lines) Line(out, l);
  for (const auto& g : groups) {
    std::string s = "a=group:" + g.semantics;
    for (const auto& mid : g.mids) s += " " + mid;
    Line(out, s);
  }
  if (ice_lite) Line(out, "a=ice-lite");
  WriteTransport(out, ice_ufrag, ice_pwd, ice_options, fingerprint, setup);
  if (extmap_allow_mixed) Line(out, "a=extmap-allow-mixed");
  WriteAttributes(out, attributes);
  for (const auto& m : media) WriteMedia(out, m);
  return out;
}

}  // namespace vorlane::rtc
