// curl as the end-to-end tests' HTTPS client: loopback only, any certificate
// accepted, and the final response of an exchange read back from curl's files.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorlane::e2e {

struct CurlReply {
  std::string version;  // "1.1", "2"
  int status = 0;       // 0 when no HTTP reply came
  std::map<std::string, std::string> headers;  // of the final response, names lower-cased
  std::string body;
  std::string failure;  // curl's own complaint, if any
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// curl on PATH, or empty.
std::filesystem::path FindCurl();

// Runs curl quietly with `args` (the URL among them), keeping its files in workDir.
CurlReply RunCurl(const std::filesystem::path& curl, const std::vector<std::string>& args,
                  const std::filesystem::path& workDir);

}  // namespace vorlane::e2e
