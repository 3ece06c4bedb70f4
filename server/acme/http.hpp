// The HTTPS client the ACME client talks to its CA with (libcurl). Blocking: it
// runs on the certificate manager's own thread, never on a network thread.
// Only https URLs are fetched, redirects are not followed, and the server's
// certificate is always verified: against the system roots plus, when given, the
// PEM roots of an extra file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vorlane/core/error.hpp"

namespace vorlane::acme {

struct HTTPResponse {
  long status = 0;
  std::map<std::string, std::string> headers{};  // names lower-cased; the last of repeated fields
  std::string body{};

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HTTPRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url{};
  std::string body{};
  std::string contentType{};
  std::string accept{};
};

class HTTPClient {
 public:
  // extraRoots: a PEM file of further trusted roots (empty: the system roots only).
  // A request in progress is given up as soon as `aborted` says so.
  explicit HTTPClient(std::filesystem::path extraRoots = {}, std::function<bool()> aborted = {},
                      std::chrono::seconds timeout = std::chrono::seconds(30));
  // Fails when no answer came (connection, TLS verification, time-out); any HTTP
  // status is a response.
  Result<HTTPResponse> Do(const HTTPRequest& request) const;

 private:
  std::filesystem::path extraRoots_;
  std::function<bool()> aborted_;
  std::chrono::seconds timeout_;
};

}  // namespace vorlane::acme
