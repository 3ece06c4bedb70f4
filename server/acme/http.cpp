/*
 * Performs one blocking HTTPS request per call, each on a fresh libcurl handle. Do sets the
 * options and enters curl_easy_perform, from which libcurl calls back: onHeader and onBody fill a
 * Collected on Do's stack, addRoots extends the trust store, and onProgress asks whether to stop.
 * Afterwards Do turns the outcome into a response or an error. The handle holds bare pointers to
 * the request body, the header list and members of the client, so these must outlive the transfer.
 */
#include "acme/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "tlsutil/ossl.hpp"
#include "version/version.hpp"

namespace vorlane::acme {
namespace {

// ACME answers are small JSON documents or a certificate chain.
constexpr size_t kMaxBody = 1 << 20;

struct Collected {
  HTTPResponse response;
  // Tells the size limit apart from other write failures, which libcurl reports with the same
  // code.
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t n = size * count;
  // Tested before appending, so the body never grows past the limit: 1,000,000 bytes held plus
  // 48,576 new ones make exactly 1,048,576 and pass, one more does not.
  if (c->response.body.size() + n > kMaxBody) {
    c->tooLarge = true;
    return 0;  // aborts the transfer
  }
  c->response.body.append(data, n);
  return n;
}

// Gets one header line per call and must return its full length, or libcurl ends the transfer.
// "Replay-Nonce: abc" is stored as "replay-nonce" with the value "abc".
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after "100 Continue") starts a fresh header set.
  if (line.starts_with("HTTP/")) c->response.headers.clear();
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  c->response.headers[std::move(name)] = std::string(value);
  return n;
}

// Adds the extra roots to the store libcurl set up from the system roots.
CURLcode addRoots(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  // An unreadable roots file fails the request; there is no fallback to the system roots alone.
  if (X509_STORE_load_file(store, file->c_str()) != 1) {
    tlsutil::ossl::drainErrors();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// libcurl also calls this while no data flows, so a stalled transfer can be given up before its
// time-out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* aborted = static_cast<const std::function<bool()>*>(user);
  return (*aborted)() ? 1 : 0;  // non-zero ends the transfer
}

void globalInit() {
  // curl_global_init should run once per process; call_once also makes clients constructed at the
  // same time wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HTTPClient::HTTPClient(std::filesystem::path extraRoots, std::function<bool()> aborted, std::chrono::seconds timeout)
    : extraRoots_(std::move(extraRoots)), aborted_(std::move(aborted)), timeout_(timeout) {
  globalInit();
}

Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("http client: init failed");
  // libcurl does not copy the list, so it has to live until the transfer is over; the destructor
  // frees it on every return path.
  struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
  } headers;
  if (!request.contentType.empty())
    headers.list = curl_slist_append(headers.list, ("Content-Type: " + request.contentType).c_str());
  if (!request.accept.empty()) headers.list = curl_slist_append(headers.list, ("Accept: " + request.accept).c_str());
  // No "Expect: 100-continue" round trip before small bodies.
  headers.list = curl_slist_append(headers.list, "Expect:");

  Collected collected;
  char errorText[CURL_ERROR_SIZE] = {};
  const std::string agent = "vorlane-server/" + std::string(version::kNumber);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Limits the scheme here because most URLs come out of the CA's answers.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which do not mix with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // Covers the whole transfer, including the connection phase capped at 10 s above.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  if (aborted_) {
    // libcurl calls the progress function only when NOPROGRESS is off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &aborted_);
  }
  if (!extraRoots_.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addRoots);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &extraRoots_);
  }
  // A method other than HEAD and POST is sent as libcurl's default, GET.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied; the explicit size below spares libcurl from looking for a
    // terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  // Comes before the test of rc, which would show the abort from onBody only as a general write
  // error.
  if (collected.tooLarge) return fail("{} {}: response larger than {} bytes", request.method, request.url, kMaxBody);
  if (rc != CURLE_OK) {
    const std::string why = errorText[0] ? errorText : curl_easy_strerror(rc);
    return fail("{} {}: {}", request.method, request.url, why);
  }
  // libcurl writes through a long pointer here, so the status field must stay a long.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &collected.response.status);
  return std::move(collected.response);
}

}  // namespace vorlane::acme
