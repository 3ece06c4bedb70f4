// End-to-end tests of file transfer: a logged-in Node client asks the hub for a
// file token ("file.token"), and curl uploads and downloads over loopback HTTPS
// with it, as the desktop client does: every case over HTTP/1.1 and over HTTP/2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json.hpp>

#include "files/service.hpp"
#include "files/testimages.hpp"
#include "curl.hpp"
#include "hub_server.hpp"

namespace vorlane::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::int64_t kMaxBytes = 256 * 1024;
constexpr std::int64_t kQuota = 300 * 1024;
constexpr std::int64_t kMultipartAllowance = 65536;

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

using Exchange = CurlReply;

// The curl option that picks the protocol.
class FilesE2E : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(NodeDir() / "node_modules" / "ws"))
        << "the Node test clients are missing: run scripts/install-node-deps";
    curl_ = FindCurl();
    ASSERT_FALSE(curl_.empty()) << "curl is missing: run scripts/install-deps";
    HubServerOptions o;
    o.Files = true;
    o.MaxUploadBytes = kMaxBytes;
    o.UploadQuota = kQuota;
    server_ = std::make_unique<HubServer>(o);
    ASSERT_EQ(server_->startError(), "");
  }

  std::string url(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + "/api/files" + path;
  }

  // A fresh token through the hub, as a logged-in client gets it.
  json::object token() {
    json::object out;
    auto r = RunNode("files_scenarios.mjs", {std::to_string(server_->port()), "token"},
                     [&](const std::string& line) {
                       if (line.rfind("TOKEN ", 0) == 0) out = json::parse(line.substr(6)).as_object();
                     });
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(out.contains("token")) << r.output;
    return out;
  }
  static std::string tokenText(const json::object& t) {
    return t.contains("token") ? std::string(t.at("token").as_string()) : std::string();
  }

  // Runs curl against the server; the arguments add to a quiet, loopback-only call.
  // Bodies are sent at once unless expectContinue asks curl to wait for the
  // server's go-ahead first.
  Exchange curl(const std::vector<std::string>& args, bool expectContinue = false) {
    std::vector<std::string> all = {GetParam(), "--header", expectContinue ? "Expect: 100-continue" : "Expect:"};
    all.insert(all.end(), args.begin(), args.end());
    return RunCurl(curl_, all, work_.path());
  }

  Exchange uploadForm(const std::string& token, const fs::path& file, const std::string& filename) {
    return curl({"--header", "Authorization: Bearer " + token, "--form",
                 "file=@" + file.string() + ";filename=" + filename, url()});
  }
  Exchange uploadRaw(const std::string& token, const fs::path& file, const std::string& xFilename) {
    return curl({"--header", "Authorization: Bearer " + token, "--header",
                 "Content-Type: application/octet-stream", "--header", "X-Filename: " + xFilename,
                 "--data-binary", "@" + file.string(), url()});
  }
  Exchange download(const std::string& token, const std::string& id, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--header", "Authorization: Bearer " + token, url("/" + id)});
    return curl(extra);
  }

  fs::path dataFile(const std::string& name, const std::string& data) {
    const fs::path p = work_.path() / name;
    writeFile(p, data);
    return p;
  }

  // The stored files, temporary uploads included.
  std::vector<std::string> storedNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(server_->dataDir() / "files")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  TempDir work_{"files-e2e-client"};
  fs::path curl_;
  std::unique_ptr<HubServer> server_;
};

void expectPlainError(const Exchange& ex, int status, const std::string& text) {
  EXPECT_EQ(ex.status, status) << ex.body << ex.failure;
  EXPECT_EQ(ex.body, text + "\n");
  EXPECT_EQ(ex.headers.count("content-type") ? ex.headers.at("content-type") : "", "text/plain; charset=utf-8");
  EXPECT_EQ(ex.headers.count("x-content-type-options") ? ex.headers.at("x-content-type-options") : "", "nosniff");
}

TEST_P(FilesE2E, HubIssuesTokensForTheLoggedInUser) {
  const auto before = std::chrono::system_clock::now();
  auto t = token();
  ASSERT_TRUE(t.contains("token"));
  const std::string text = tokenText(t);
  EXPECT_EQ(text.size(), 48u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  // Valid for one hour from now.
  const auto expires = std::chrono::system_clock::time_point(std::chrono::milliseconds(t.at("expiresAt").as_int64()));
  EXPECT_GE(expires, before + 1h - 1s);
  EXPECT_LE(expires, std::chrono::system_clock::now() + 1h + 1s);
  // The welcome announces the upload limit of the file service.
  EXPECT_EQ(t.at("maxUploadBytes").as_int64(), kMaxBytes);
  // Every request gets a new token.
  EXPECT_NE(tokenText(token()), text);
}

TEST_P(FilesE2E, MultipartUploadDownloadsWithTheServedHeaders) {
  const std::string tok = tokenText(token());
  const std::string png = files::testimages::Png(3, 2);
  auto up = uploadForm(tok, dataFile("picture.bin", png), "holiday/cat.png");
  ASSERT_EQ(up.status, 201) << up.body << up.failure;
  EXPECT_EQ(up.headers["content-type"], "application/json");
  ASSERT_EQ(up.body.back(), '\n');
  const auto att = json::parse(up.body).as_object();
  const std::string id(att.at("id").as_string());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(att.at("name").as_string(), "cat.png");  // directories are dropped
  EXPECT_EQ(att.at("size").as_int64(), static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(att.at("mime").as_string(), "image/png");
  EXPECT_EQ(att.at("w").as_int64(), 3);
  EXPECT_EQ(att.at("h").as_int64(), 2);
  EXPECT_TRUE(fs::exists(server_->dataDir() / "files" / id));

  // Any valid token downloads any file.
  const std::string other = tokenText(token());
  auto down = download(other, id);
  ASSERT_EQ(down.status, 200) << down.body << down.failure;
  EXPECT_EQ(down.body, png);
  EXPECT_EQ(down.headers["content-type"], "image/png");
  EXPECT_EQ(down.headers["content-disposition"], "inline; filename=cat.png");
  EXPECT_EQ(down.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(down.headers["content-security-policy"], "default-src 'none'; sandbox");
  EXPECT_EQ(down.headers["cache-control"], "private, max-age=31536000, immutable");
  EXPECT_EQ(down.headers["content-length"], std::to_string(png.size()));
  ASSERT_TRUE(down.headers.contains("last-modified"));

  // Ranges and conditions on the modification time work the standard way.
  auto part = download(other, id, {"--range", "0-7"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, png.substr(0, 8));
  EXPECT_EQ(part.headers["content-range"], "bytes 0-7/" + std::to_string(png.size()));
  auto otherUnit = download(other, id, {"--header", "Range: items=0-1"});  // not understood: ignored
  EXPECT_EQ(otherUnit.status, 200);
  EXPECT_EQ(otherUnit.body, png);
  auto unchanged = download(other, id, {"--header", "If-Modified-Since: " + down.headers["last-modified"]});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
}

TEST_P(FilesE2E, RawBodyUploadTakesItsNameFromXFilename) {
  const std::string tok = tokenText(token());
  const std::string text = "shopping list\nmilk\n";
  auto up = uploadRaw(tok, dataFile("notes", text), "caf%C3%A9 notes+1.txt");
  ASSERT_EQ(up.status, 201) << up.body << up.failure;
  const auto att = json::parse(up.body).as_object();
  EXPECT_EQ(att.at("name").as_string(), "caf\u00e9 notes+1.txt");  // percent-decoded, "+" kept
  EXPECT_EQ(att.at("mime").as_string(), "text/plain; charset=utf-8");  // sniffed, not declared
  EXPECT_FALSE(att.contains("w"));

  auto down = download(tok, std::string(att.at("id").as_string()));
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.body, text);
  EXPECT_EQ(down.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(down.headers["content-disposition"], "attachment; filename*=utf-8''caf%C3%A9%20notes+1.txt");
  EXPECT_EQ(down.headers["x-content-type-options"], "nosniff");
}

TEST_P(FilesE2E, RequestsWithoutAValidTokenAreRefused) {
  const std::string tok = tokenText(token());
  auto up = uploadRaw(tok, dataFile("a.txt", "hello\n"), "a.txt");
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id(json::parse(up.body).at("id").as_string());
  const fs::path file = dataFile("b.txt", "second\n");

  const std::vector<std::pair<std::string, std::vector<std::string>>> credentials = {
      {"no header", {}},
      {"the word alone", {"--header", "Authorization: Bearer"}},
      {"another scheme", {"--header", "Authorization: Basic " + tok}},
      {"unknown token", {"--header", "Authorization: Bearer " + std::string(48, 'a')}},
  };
  for (const auto& [what, header] : credentials) {
    SCOPED_TRACE(what);
    std::vector<std::string> post = header;
    post.insert(post.end(), {"--data-binary", "@" + file.string(), url()});
    auto refusedUp = curl(post);
    expectPlainError(refusedUp, 401, "missing or invalid file token");
    EXPECT_EQ(refusedUp.headers["www-authenticate"], "Bearer realm=\"vorlane\"");
    std::vector<std::string> get = header;
    get.push_back(url("/" + id));
    auto refusedDown = curl(get);
    expectPlainError(refusedDown, 401, "missing or invalid file token");
    EXPECT_EQ(refusedDown.headers["www-authenticate"], "Bearer realm=\"vorlane\"");
  }

  // Upper-case scheme and blanks around the token are fine.
  auto loose = curl({"--header", "Authorization: BEARER   " + tok + "  ", url("/" + id)});
  EXPECT_EQ(loose.status, 200) << loose.body;

  // An hour later the token has expired; the hub hands out a fresh one.
  server_->advanceFileClock(1h + 1s);
  expectPlainError(download(tok, id), 401, "missing or invalid file token");
  expectPlainError(uploadRaw(tok, file, "b.txt"), 401, "missing or invalid file token");
  const std::string fresh = tokenText(token());
  EXPECT_EQ(download(fresh, id).status, 200);
  // Only the first upload was stored.
  EXPECT_EQ(storedNames(), std::vector<std::string>{id});
}

TEST_P(FilesE2E, UploadsBeyondTheSizeLimitAreRefused) {
  const std::string tok = tokenText(token());
  // A declared length beyond the limit and its framing allowance is refused
  // before the body is read: the client waiting for the go-ahead gets the refusal.
  const fs::path huge = dataFile("huge.bin", std::string(kMaxBytes + kMultipartAllowance + 1, 'h'));
  auto declared = curl({"--header", "Authorization: Bearer " + tok, "--header", "X-Filename: huge.bin",
                        "--data-binary", "@" + huge.string(), url()},
                       true);
  expectPlainError(declared, 413, "file too large");

  // One byte over the limit inside a form, then as a raw body.
  const fs::path over = dataFile("over.bin", std::string(kMaxBytes + 1, 'o'));
  expectPlainError(uploadForm(tok, over, "over.bin"), 413, "file too large");
  expectPlainError(uploadRaw(tok, over, "over.bin"), 413, "file too large");
  EXPECT_TRUE(storedNames().empty());

  // Exactly the limit is fine.
  auto exact = uploadForm(tok, dataFile("exact.bin", std::string(kMaxBytes, 'e')), "exact.bin");
  EXPECT_EQ(exact.status, 201) << exact.body;
  EXPECT_EQ(storedNames().size(), 1u);
}

TEST_P(FilesE2E, UploadsBeyondTheDailyQuotaAreRefused) {
  const std::string tok = tokenText(token());
  const fs::path k200 = dataFile("200k.bin", std::string(200 * 1024, 'a'));
  const fs::path k100 = dataFile("100k.bin", std::string(100 * 1024, 'b'));
  ASSERT_EQ(uploadRaw(tok, k200, "first.bin").status, 201);
  // 100 KiB of the quota are left: a second 200 KiB file is cut off by the quota.
  expectPlainError(uploadRaw(tok, k200, "second.bin"), 413, "daily upload quota exceeded");
  EXPECT_EQ(uploadForm(tok, k100, "third.bin").status, 201);
  // Nothing is left for today.
  expectPlainError(uploadRaw(tok, dataFile("one", "1"), "one.txt"), 429, "daily upload quota exceeded");
  EXPECT_EQ(storedNames().size(), 2u);
  // The address counter holds exactly what was stored.
  EXPECT_EQ(server_->files()->AddressBytes("127.0.0.1"), 300 * 1024);

  // A day later the window has moved on.
  server_->advanceFileClock(24h + 1s);
  const std::string fresh = tokenText(token());
  EXPECT_EQ(uploadRaw(fresh, k200, "tomorrow.bin").status, 201);
}

TEST_P(FilesE2E, ClientGoneMidUploadLeavesNothingBehind) {
  const std::string tok = tokenText(token());
  auto r = RunNode("files_scenarios.mjs",
                   {std::to_string(server_->port()), "abort", tok, (server_->dataDir() / "files").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  // No temporary or stored file, and nothing charged to the quota.
  EXPECT_TRUE(storedNames().empty());
  EXPECT_EQ(server_->files()->AddressBytes("127.0.0.1"), 0);
  // The whole quota is still there: the limit-sized file and the rest of it.
  const fs::path full = dataFile("full.bin", std::string(kMaxBytes, 'f'));
  EXPECT_EQ(uploadRaw(tok, full, "full.bin").status, 201);
  const fs::path rest = dataFile("rest.bin", std::string(kQuota - kMaxBytes, 'r'));
  EXPECT_EQ(uploadRaw(tok, rest, "rest.bin").status, 201);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FilesE2E, ::testing::Values("--http1.1", "--http2"),
                         [](const auto& info) { return std::string(info.param == std::string("--http2") ? "Http2" : "Http1"); });

}  // namespace
}  // namespace vorlane::e2e
