/*
 * Turns two OpenSSL buffers into strings the caller owns: the thread's error queue, which is
 * emptied on the way, and a memory BIO, whose contents stay in place.
 */
#include "tlsutil/ossl.hpp"

namespace vorlane::tlsutil::ossl {

std::string drainErrors() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    const bool hasData = (flags & ERR_TXT_STRING) && data && *data;
    if (reason) {
      text += reason;
      if (hasData) text += fmt::format(" ({})", data);
    } else {
      text += hasData ? std::string(data) : fmt::format("error {:#x}", code);
    }
  }
  return text.empty() ? "unknown error" : text;
}

std::string memoryContents(BIO* bio) {
  char* data = nullptr;
  // The pointer still belongs to the BIO, so the bytes are copied; a zero or negative length gives
  // an empty string.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace vorlane::tlsutil::ossl
