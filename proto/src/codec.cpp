// The codec for the envelope and the shared records; the payload records are
// instantiated in records_*.cpp (split to compile in parallel).
#include "codec.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorlane::proto {

namespace codec {

std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    char buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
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
  Envelope env;
  if (auto r = Unmarshal(frame, env); !r) return std::unexpected(std::move(r).error());
  return env;
}

}  // namespace vorlane::proto
