// Small OpenSSL helpers shared by this component's sources and tests: owning
// pointers for the OpenSSL objects we create, and the text of the error queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "vorlane/core/error.hpp"

namespace vorlane::tlsutil::ossl {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};

inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
inline void freeBIO(BIO* b) { BIO_free_all(b); }

using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeX509Stack>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, freeBIO>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, freeGeneralNames>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

// The reasons on this thread's OpenSSL error queue, oldest first, joined with
// "; " ("unknown error" when the queue is empty). Empties the queue.
std::string drainErrors();

// `what` followed by the queued OpenSSL reasons, as an error value.
inline std::unexpected<Error> failSSL(std::string_view what) {
  return fail("{}: {}", what, drainErrors());
}

// A read-only memory BIO over text that outlives the BIO.
inline BIOPtr memoryReader(std::string_view text) {
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Everything written to a memory BIO, as text.
std::string memoryContents(BIO* bio);

}  // namespace vorlane::tlsutil::ossl
