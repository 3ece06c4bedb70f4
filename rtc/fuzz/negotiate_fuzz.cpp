// The two ways a client's session description reaches the server: as the answer
// to the server's offer (a voice connection, a watcher's video) and as an offer the
// server answers (a screen share's upstream). Both are checked against what the
// server offered or accepts; whatever the text holds, the check refuses it or gives
// a result the server can build on, and an accepted offer's answer parses again.
//
// Input: the first byte chooses the path (even: an answer, odd: an offer); the rest
// is the description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "../src/peer_sdp.hpp"

namespace {
using namespace vorlane::rtc;
using namespace vorlane::rtc::detail;

Fingerprint someFingerprint() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += (i ? ":" : "") + std::string("AB");
  return Fingerprint::Parse("sha-256 " + hex).value();
}

std::vector<Candidate> candidates() {
  Candidate udp;
  udp.foundation = "1";
  udp.priority = 2130706431;
  udp.address = {boost::asio::ip::make_address("127.0.0.1"), 40000};
  return {udp};
}

// An audio section and a video section, as the server offers them.
struct Offer {
  TransceiverInit audio, video;
  SessionDescription description;
  Offer() {
    audio.mid = "0";
    audio.codecs = {CodecSpec{"opus", 48000, 2, 111, "minptime=10;useinbandfec=1", {}}};
    audio.extensions = {{3, "urn:vorlane:audio-meta:1"}};
    audio.stream_id = "vorlane-7";
    audio.track_id = "audio";
    video.mid = "1";
    video.kind = MediaKind::kVideo;
    video.direction = SdpDirection::kSendOnly;
    video.codecs = {CodecSpec{"H264", 90000, 0, 102, "packetization-mode=1", {"nack", "nack pli"}}};
    OfferTransport t;
    t.ice = {"serverufrag00001", "serverpassword00000000000000000x"};
    t.fingerprint = someFingerprint();
    t.candidates = candidates();
    t.cname = "cname0123456789a";
    t.session_id = 42;
    t.session_version = 1;
    description = BuildOffer(t, {{&audio, 1111, false}, {&video, 2222, false}});
  }
};

AnswerPolicy policy() {
  AnswerPolicy p;
  p.audio = {CodecSpec{"opus", 48000, 2, 111, "minptime=10;useinbandfec=1", {}}};
  p.video = {CodecSpec{"H264", 90000, 0, 102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                       {"nack", "nack pli", "ccm fir"}}};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Offer offer;
  static const AnswerPolicy accepts = policy();
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto answer = CheckAnswer(offer.description, {&offer.audio, &offer.video}, text);
    if (answer && answer->sections.size() != 2) std::abort();
    return 0;
  }
  auto checked = CheckOffer(text, accepts);
  if (!checked) return 0;
  AnswerTransport t;
  t.ice = {"serverufrag00001", "serverpassword00000000000000000x"};
  t.fingerprint = someFingerprint();
  t.candidates = candidates();
  t.session_id = 7;
  t.session_version = 1;
  const SessionDescription answer = BuildAnswer(*checked, t, accepts);
  SdpLimits roomy;
  roomy.max_bytes *= 4;
  roomy.max_line_length *= 4;
  roomy.max_lines_per_section = roomy.max_lines_per_section * 4 + 8;
  if (!SessionDescription::Parse(answer.ToString(), roomy)) std::abort();
  return 0;
}
