// The codec for the envelope and the shared records; the payload records are
// instantiated in records_*.cpp (split to compile in parallel).
#include "codec.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorlane::proto {

namespace {
constexpr std::size_t EnvelopeMaxDepth = 1024;
}  // namespace

namespace codec {

bool equalFolded(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const std::uint8_t*>(b.data());
  const auto na = static_cast<std::int32_t>(a.size());
  const auto nb = static_cast<std::int32_t>(b.size());
  std::int32_t i = 0, j = 0;
  while (i < na && j < nb) {
    UChar32 ca, cb;
    U8_NEXT_OR_FFFD(pa, i, na, ca);
    U8_NEXT_OR_FFFD(pb, j, nb, cb);
    if (u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == na && j == nb;
}

}  // namespace codec

VORLANE_PROTO_CODEC(Envelope)
VORLANE_PROTO_CODEC(Error)
VORLANE_PROTO_CODEC(Permissions)
VORLANE_PROTO_CODEC(std::string)

Result<std::string> Encode(std::string_view type, std::uint32_t id) {
  return Marshal(Envelope{std::string(type), id, {}});
}

Result<Envelope> DecodeEnvelope(std::string_view frame) {
  // The payload is only copied here, as compact text; its own limits apply when
  // a handler decodes it, so a payload nested too deep is that request's error.
  // The frame may nest deeper than a payload may (within what the parser's
  // recursion can take on a thread's stack).
  Envelope env;
  if (auto r = codec::unmarshal(frame, env, EnvelopeMaxDepth); !r) {
    return std::unexpected(std::move(r).error());
  }
  return env;
}

}  // namespace vorlane::proto
