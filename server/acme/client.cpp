/*
 * Turns ACME operations into signed HTTP requests and their JSON answers into orders and
 * authorizations. A resource method builds a payload and hands it to post, which takes a nonce,
 * signs and sends; checked then turns any status outside 2xx into an error, and the body is
 * parsed. The nonce, account URL, requested wait and last problem live in members without a lock,
 * so calls on one Client must not overlap. Register comes before the other signed calls, because
 * it supplies the account URL that identifies them.
 */
#include "acme/client.hpp"

#include <charconv>

#include <boost/json.hpp>

namespace vorlane::acme {
namespace json = boost::json;

namespace {

constexpr std::string_view kJOSE = "application/jose+json";
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr int kNonceRetries = 20;

// Returns the text escaped and with its surrounding quotes, so the format strings that use it must
// not add quotes of their own.
std::string jsonString(std::string_view text) { return json::serialize(json::string(text)); }

// A missing key and a value of another type both give an empty string; callers test for empty
// where a field is required.
std::string stringOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

Result<json::object> parseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return fail("{}: the CA's answer is not a JSON object", what);
  return std::move(v.get_object());
}

// Reads the problem nested under "error" in an order or challenge. Unlike ParseProblem it accepts
// one without a type; the status stays 0 unless it is an integer.
std::optional<Problem> problemOf(const json::object& o) {
  const json::value* v = o.if_contains("error");
  if (!v || !v->is_object()) return std::nullopt;
  const auto& e = v->get_object();
  Problem p{stringOf(e, "type"), stringOf(e, "detail"), 0};
  if (const auto* s = e.if_contains("status"); s && s->is_int64()) p.status = static_cast<long>(s->get_int64());
  return p;
}

// The URL is passed in rather than read from the body: it comes from the Location header or from
// the caller.
Order orderOf(const json::object& o, std::string url) {
  Order order;
  order.url = std::move(url);
  order.status = stringOf(o, "status");
  order.finalize = stringOf(o, "finalize");
  order.certificate = stringOf(o, "certificate");
  if (const auto* a = o.if_contains("authorizations"); a && a->is_array())
    for (const auto& item : a->get_array())
      if (item.is_string()) order.authorizations.emplace_back(item.get_string());
  order.error = problemOf(o);
  return order;
}

std::string describe(const Problem& p) {
  if (p.detail.empty()) return p.type;
  return fmt::format("{}: {}", p.type, p.detail);
}

}  // namespace

std::optional<Problem> ParseProblem(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  Problem p{stringOf(o, "type"), stringOf(o, "detail"), 0};
  // Without a type the text does not count as a problem, and checked then reports the bare HTTP
  // status instead.
  if (p.type.empty()) return std::nullopt;
  if (const auto* s = o.if_contains("status"); s && s->is_int64()) p.status = static_cast<long>(s->get_int64());
  return p;
}

Client::Client(std::string directoryURL, const HTTPClient& http, const ECKey& accountKey)
    : directoryURL_(std::move(directoryURL)), http_(http), key_(accountKey) {}

std::string Client::KeyAuthorization(std::string_view token) const {
  return fmt::format("{}.{}", token, key_.Thumbprint());
}

void Client::noteResponse(const HTTPResponse& response) {
  // An answer without the header leaves a nonce that is already stored in place.
  if (auto n = response.header("replay-nonce"); !n.empty()) nonce_ = std::move(n);
  // Cleared on each response, so a wait asked for earlier does not outlive the answer it came
  // with.
  retryAfter_.reset();
  const std::string retry = response.header("retry-after");
  long seconds = 0;
  // Only the form in seconds is taken: "120" gives 120 s, "-5" is dropped by the range test, and
  // an HTTP date fails at its first letter and leaves no wait.
  if (!retry.empty() &&
      std::from_chars(retry.data(), retry.data() + retry.size(), seconds).ec == std::errc{} && seconds >= 0)
    retryAfter_ = std::chrono::seconds(seconds);
}

// Takes the transport result as it is, so a failed connection and an HTTP error both end up as
// errors prefixed with what. A response from post was already noted there; noting it again stores
// the same values.
Result<HTTPResponse> Client::checked(Result<HTTPResponse> response, std::string_view what) {
  problem_.reset();
  if (!response) return fail(response.error().wrap(what));
  noteResponse(*response);
  if (response->status >= 200 && response->status < 300) return response;
  problem_ = ParseProblem(response->body);
  if (problem_) return fail("{}: {} ({})", what, describe(*problem_), response->status);
  return fail("{}: HTTP status {}", what, response->status);
}

Result<> Client::loadDirectory() {
  if (directory_) return {};
  auto r = checked(http_.Do({.url = directoryURL_}), "directory");
  if (!r) return fail(r.error());
  auto o = parseObject(r->body, "directory");
  if (!o) return fail(o.error());
  Directory d{stringOf(*o, "newNonce"), stringOf(*o, "newAccount"), stringOf(*o, "newOrder")};
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty())
    return fail("directory: newNonce, newAccount or newOrder missing");
  // Stored only once all three URLs are present, so after a failure the next call fetches the
  // directory again.
  directory_ = std::move(d);
  return {};
}

Result<std::string> Client::nonce() {
  if (nonce_.empty()) {
    if (auto r = loadDirectory(); !r) return fail(r.error());
    // The nonce arrives by a side path: checked calls noteResponse, which puts the header's value
    // into nonce_.
    auto r = checked(http_.Do({.method = "HEAD", .url = directory_->newNonce}), "new nonce");
    if (!r) return fail(r.error());
    if (nonce_.empty()) return fail("new nonce: no Replay-Nonce in the answer");
  }
  // A nonce is good for one request, so taking it empties the member and the next call needs a new
  // one.
  return std::exchange(nonce_, std::string());
}

Result<HTTPResponse> Client::post(const std::string& url, std::string_view payload, std::string_view accept) {
  // Attempts 0 to 19 may be repeated and attempt 20 returns whatever came, so at most 21 requests
  // go out. Each round signs anew, since the nonce is part of the signed header.
  for (int attempt = 0;; ++attempt) {
    auto n = nonce();
    if (!n) return fail(n.error());
    // JWK() is already a JSON object and goes in raw, while the account URL needs quoting.
    const std::string identity = kid_.empty() ? fmt::format(R"("jwk":{})", key_.JWK())
                                              : fmt::format(R"("kid":{})", jsonString(kid_));
    const std::string header =
        fmt::format(R"({{"alg":"ES256",{},"nonce":{},"url":{}}})", identity, jsonString(*n), jsonString(url));
    auto body = SignJWS(key_, header, payload);
    if (!body) return fail(body.error());
    HTTPRequest request{.method = "POST", .url = url, .body = std::move(*body), .contentType = std::string(kJOSE),
                        .accept = std::string(accept)};
    auto response = http_.Do(request);
    if (!response) return response;
    // Has to run before the retry below, so that nonce() finds the fresh value; if the CA sent
    // none, nonce() asks for one with a HEAD request.
    noteResponse(*response);
    // The CA sends a fresh nonce with a badNonce answer; sign again with it.
    if (response->status == 400 && attempt < kNonceRetries) {
      auto problem = ParseProblem(response->body);
      if (problem && problem->type == kBadNonce) continue;
    }
    // Other error statuses are returned as responses too; judging them is left to checked.
    return response;
  }
}

Result<> Client::Register(std::string_view email) {
  if (auto r = loadDirectory(); !r) return fail(r.error());
  std::string payload = R"({"termsOfServiceAgreed":true)";
  if (!email.empty()) payload += fmt::format(R"(,"contact":[{}])", jsonString(fmt::format("mailto:{}", email)));
  payload += "}";
  auto r = checked(post(directory_->newAccount, payload), "new account");
  if (!r) return fail(r.error());
  // From here on post identifies the account by this URL instead of the public key.
  kid_ = r->header("location");
  if (kid_.empty()) return fail("new account: no account URL in the answer");
  return {};
}

Result<Order> Client::NewOrder(std::string_view domain) {
  if (auto r = loadDirectory(); !r) return fail(r.error());
  const std::string payload = fmt::format(R"({{"identifiers":[{{"type":"dns","value":{}}}]}})", jsonString(domain));
  auto r = checked(post(directory_->newOrder, payload), "new order");
  if (!r) return fail(r.error());
  auto o = parseObject(r->body, "new order");
  if (!o) return fail(o.error());
  Order order = orderOf(*o, r->header("location"));
  if (order.url.empty()) return fail("new order: no order URL in the answer");
  return order;
}

Result<Order> Client::GetOrder(const std::string& url) {
  auto r = checked(post(url, ""), "order");
  if (!r) return fail(r.error());
  auto o = parseObject(r->body, "order");
  if (!o) return fail(o.error());
  // Keeps the URL that was asked for, so the result can be polled again.
  return orderOf(*o, url);
}

Result<Authorization> Client::GetAuthorization(const std::string& url) {
  auto r = checked(post(url, ""), "authorization");
  if (!r) return fail(r.error());
  auto o = parseObject(r->body, "authorization");
  if (!o) return fail(o.error());
  Authorization a;
  a.status = stringOf(*o, "status");
  if (const auto* id = o->if_contains("identifier"); id && id->is_object()) a.domain = stringOf(id->get_object(), "value");
  if (const auto* list = o->if_contains("challenges"); list && list->is_array()) {
    for (const auto& item : list->get_array()) {
      // Entries that are not objects are skipped, and missing fields become empty strings.
      if (!item.is_object()) continue;
      const auto& c = item.get_object();
      a.challenges.push_back(
          {stringOf(c, "type"), stringOf(c, "url"), stringOf(c, "token"), stringOf(c, "status"), problemOf(c)});
    }
  }
  return a;
}

Result<> Client::AcceptChallenge(const std::string& url) {
  // The empty JSON object is what asks for validation; an empty payload would only read the
  // challenge.
  auto r = checked(post(url, "{}"), "challenge");
  if (!r) return fail(r.error());
  return {};
}

Result<Order> Client::Finalize(const Order& order, std::string_view csrDER) {
  // Base64url text holds nothing that JSON must escape, so plain quotes are enough.
  const std::string payload = fmt::format(R"({{"csr":"{}"}})", Base64URL(csrDER));
  auto r = checked(post(order.finalize, payload), "finalize");
  if (!r) return fail(r.error());
  auto o = parseObject(r->body, "finalize");
  if (!o) return fail(o.error());
  // The order may still be processing; it keeps its URL so that GetOrder can follow it.
  return orderOf(*o, order.url);
}

Result<std::string> Client::Certificate(const std::string& url) {
  // The body is PEM rather than JSON, so it is returned without parsing.
  auto r = checked(post(url, "", "application/pem-certificate-chain"), "certificate");
  if (!r) return fail(r.error());
  return std::move(r->body);
}

}  // namespace vorlane::acme
