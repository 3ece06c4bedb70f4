/*
 * Finds curl, runs it and turns what it leaves behind into a CurlReply. The protocol version, the
 * status and curl's own complaint come from the process output, the headers and the body from two
 * files in workDir. Those file names are fixed, so calls that share a workDir must not overlap.
 */
#include "curl.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "process.hpp"

namespace vorlane::e2e {

namespace fs = std::filesystem;

namespace {
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

fs::path FindCurl() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && fs::exists(fs::path(dir) / "curl")) return fs::path(dir) / "curl";
  }
  return {};
}

CurlReply RunCurl(const fs::path& curl, const std::vector<std::string>& args, const fs::path& workDir) {
  const fs::path headers = workDir / "curl-headers";
  const fs::path body = workDir / "curl-body";
  // Files left by an earlier call would otherwise be read as this reply when curl fails before
  // writing its own.
  fs::remove(headers);
  fs::remove(body);
  std::vector<std::string> all = {"--silent", "--show-error", "--insecure", "--noproxy", "*", "--max-time", "30",
                                   "--dump-header", headers.string(), "--output", body.string(), "--write-out",
                                   "%{http_version} %{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  const auto run = Run(curl, all, workDir);
  CurlReply r;
  // "2 201" gives version "2" and status 201.
  std::istringstream(run.out) >> r.version >> r.status;
  r.failure = run.err;
  r.body = readAll(body);
  // Only the last response counts (an interim "100 Continue" comes first).
  std::istringstream lines(readAll(headers));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      r.headers.clear();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces the search gives npos, and the erase then clears it.
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header name keeps its last value.
    r.headers[name] = value;
  }
  return r;
}

}  // namespace vorlane::e2e
