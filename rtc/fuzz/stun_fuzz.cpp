// libFuzzer entry for STUN parsing: any input must either be refused or give a
// message whose every accessor reads inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vorlane/rtc/stun.hpp"

using namespace vorlane::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto m = stun::Message::Parse(input);
  if (!m) return 0;
  if (!stun::LooksLikeStun(input)) std::abort();  // the quick test must accept what Parse accepts

  (void)m->transaction_id();
  (void)m->username();
  (void)m->software();
  (void)m->priority();
  (void)m->use_candidate();
  (void)m->ice_controlling();
  (void)m->ice_controlled();
  (void)m->error_code();
  (void)m->xor_mapped_address();
  (void)m->UnknownRequired();
  (void)m->CheckIntegrity(std::string_view("fuzz-password"));

  // Whatever was read must be writable again.
  stun::Builder b(m->cls(), m->method(), m->transaction_id());
  if (auto u = m->username()) b.AddUsername(*u);
  if (auto p = m->priority()) b.AddPriority(*p);
  if (auto e = m->xor_mapped_address()) b.AddXorMappedAddress(*e);
  if (auto ec = m->error_code()) b.AddErrorCode(ec->code, ec->reason);
  b.AddMessageIntegrity(std::string_view("fuzz-password")).AddFingerprint();
  if (b.ok() && !stun::Message::Parse(b.bytes())) std::abort();
  return 0;
}
