// Decodes arbitrary frames as envelopes and their payloads as every wire record, and
// checks what must always hold: nothing crashes, and whatever decodes is written back
// by the encoder in a form that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace {

using namespace vorlane::proto;

template <typename T>
void roundTrip(const T& value) {
  auto text = Marshal(value);
  if (!text) std::abort();  // decoded values are always encodable
  T again{};
  if (!Unmarshal(*text, again) || !(again == value)) std::abort();
}

template <typename T>
void decodeAs(const Envelope& env) {
  T value{};
  if (Decode(env, value)) roundTrip(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto env = DecodeEnvelope(frame);
  if (!env) return 0;
  roundTrip(*env);
  decodeAs<std::string>(*env);
#define VORLANE_FUZZ_DECODE(T) decodeAs<T>(*env);
  VORLANE_PROTO_RECORDS(VORLANE_FUZZ_DECODE)
#undef VORLANE_FUZZ_DECODE
  return 0;
}
