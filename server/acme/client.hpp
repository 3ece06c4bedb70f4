// An ACME (RFC 8555) client for one account: the directory, replay nonces, signed
// requests, and the account, order, authorization, challenge and finalisation
// resources. It sends one request per call and keeps no order state of its own;
// the certificate manager drives the order and its polling.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/http.hpp"
#include "acme/jws.hpp"
#include "vorlane/core/error.hpp"

namespace vorlane::acme {

// An error document of the CA (RFC 7807), as far as the client uses it.
struct Problem {
  std::string type;    // "urn:ietf:params:acme:error:badNonce", ...
  std::string detail;
  long status = 0;
};

struct Challenge {
  std::string type;  // "http-01", "tls-alpn-01", ...
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;  // "pending", "valid", "invalid", ...
  std::string domain;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
};

class Client {
 public:
  Client(std::string directoryURL, const HTTPClient& http, const ECKey& accountKey);

  // Creates the account for this key, or finds the one it already has; agrees to
  // the terms of service. email may be empty.
  Result<> Register(std::string_view email);
  Result<Order> NewOrder(std::string_view domain);
  Result<Order> GetOrder(const std::string& url);
  Result<Authorization> GetAuthorization(const std::string& url);
  // Tells the CA that the challenge is ready to be validated.
  Result<> AcceptChallenge(const std::string& url);
  Result<Order> Finalize(const Order& order, std::string_view csrDER);
  // The certificate chain, PEM, leaf first.
  Result<std::string> Certificate(const std::string& url);

  // The key authorization of a challenge token: token "." thumbprint.
  std::string KeyAuthorization(std::string_view token) const;

  // The wait the CA asked for with its last answer (Retry-After), if any.
  std::optional<std::chrono::seconds> RetryAfter() const { return retryAfter_; }
  // The CA's problem document of the last failed request, if it sent one.
  const std::optional<Problem>& LastProblem() const { return problem_; }

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder;
  };
  Result<> loadDirectory();
  Result<std::string> nonce();
  // A signed POST (payload "" for POST-as-GET) with the account's key id, or with
  // the public key itself before the account is known. badNonce is retried with
  // the fresh nonce the CA sent along.
  Result<HTTPResponse> post(const std::string& url, std::string_view payload, std::string_view accept = {});
  Result<HTTPResponse> checked(Result<HTTPResponse> response, std::string_view what);
  void noteResponse(const HTTPResponse& response);

  const std::string directoryURL_;
  const HTTPClient& http_;
  const ECKey& key_;
  std::optional<Directory> directory_;
  std::string nonce_;
  std::string kid_;
  std::optional<std::chrono::seconds> retryAfter_;
  std::optional<Problem> problem_;
};

// Parses a problem document; nothing when the text is not one.
std::optional<Problem> ParseProblem(std::string_view json);

}  // namespace vorlane::acme
