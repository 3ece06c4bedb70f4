// HTTP/2 on the HTTPS port of the built server binary: curl over HTTP/2 gets
// the same answers as over HTTP/1.1 on every route, uploads and range downloads
// included, and clients that flood their HTTP/2 connection (rapid reset, endless
// CONTINUATION, PING) lose it while an HTTP/1.1 client and a logged-in
// WebSocket user go on unaffected. Also the operators' metrics listener, which
// counts that traffic.
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "curl.hpp"
#include "httpd/test_h2.hpp"
#include "metrics/testparse.hpp"
#include "process.hpp"
#include "server_process.hpp"

namespace vorlane::e2e {
namespace {

namespace fs = std::filesystem;
namespace frames = httpd::test::frames;
using namespace std::chrono_literals;

const fs::path kBinary = VORLANE_SERVER_BINARY;
const fs::path kE2EDir = VORLANE_E2E_DIR;

using Reply = CurlReply;

// Each test gets its own server process, directory and port. SetUp() writes the configuration and
// waits for the start message, so a test body can connect at once.
class Http2E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = FindCurl();
    ASSERT_FALSE(curl_.empty()) << "curl is missing: run scripts/install-deps";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server process starts. The 1 MB upload limit set here is what the oversized upload in a
    // later test runs into.
    std::ofstream(dir_.path() / "vorlane-server.toml")
        << "[network]\nlisten = \"127.0.0.1:" << port_ << "\"\nudp_port = " << port_
        << "\nlisten_ip = \"127.0.0.1\"\ninclude_loopback = true\n[data]\nmax_upload_mb = 1\n";
    server_ = std::make_unique<Background>(kBinary, std::vector<std::string>{}, dir_.path(), "server", env());
    ASSERT_TRUE(server_->waitErr("msg=\"vorlane-server started\"")) << server_->err();
  }

  // SetUp() calls this after the whole fixture is constructed, so an override in a derived fixture
  // is reached and may use that fixture's members.
  virtual std::map<std::string, std::string> env() const { return {}; }

  // server_ is null here when expectUserUnaffected() has already stopped the server, or when
  // SetUp() failed before starting it.
  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait(30s);
    }
  }

  // One exchange with curl over the given protocol ("--http2" or "--http1.1").
  Reply curl(const std::string& protocol, const std::string& path, std::vector<std::string> extra = {},
             const std::string& base = "") {
    // "Expect:" with no value makes curl leave out its "Expect: 100-continue" header, so it sends
    // a large body without first waiting for an interim reply.
    std::vector<std::string> args = {protocol, "--header", "Expect:"};
    args.insert(args.end(), extra.begin(), extra.end());
    // An empty base means the server's HTTPS port. The metrics fixture passes a plain http address
    // instead.
    args.push_back((base.empty() ? "https://127.0.0.1:" + std::to_string(port_) : base) + path);
    return RunCurl(curl_, args, dir_.path());
  }

  // The same request over both protocols: the answers must agree.
  Reply same(const std::string& path, const std::vector<std::string>& extra = {}) {
    // The request is really sent twice, so one that changes state would do so twice. The uploads
    // that must succeed go through curl() directly for that reason.
    Reply h1 = curl("--http1.1", path, extra);
    Reply h2 = curl("--http2", path, extra);
    EXPECT_EQ(h1.version, "1.1") << path;
    EXPECT_EQ(h2.version, "2") << path << h2.failure;
    EXPECT_EQ(h2.status, h1.status) << path;
    EXPECT_EQ(h2.body, h1.body) << path;
    for (const char* name : {"content-type", "content-length", "cache-control", "x-content-type-options", "allow",
                             "content-disposition", "content-security-policy", "content-range", "last-modified",
                             "accept-ranges", "www-authenticate"}) {
      EXPECT_EQ(h2.header(name), h1.header(name)) << path << " " << name;
    }
    // Agreement alone would also hold if both protocols were wrong in the same way, so callers
    // check the absolute status or body on this HTTP/2 reply.
    return h2;
  }

  // A logged-in WebSocket user that pings the server all along.
  std::unique_ptr<Background> stayingUser() {
    auto c = std::make_unique<Background>("node", std::vector<std::string>{(kE2EDir / "app_client.mjs").string(),
                                                                            std::to_string(port_), "stay"},
                                          dir_.path(), "stayer");
    // Waiting for this line means the user is already active when the caller begins its own
    // traffic. A timeout is recorded as a failure, but the client is still returned.
    EXPECT_TRUE(c->waitOut("pinging\n", 30s)) << c->out() << server_->err();
    return c;
  }
  // Reads the output word by word and returns the word after the first "token": "token abc
  // pinging" gives "abc". Without one the result is empty, so a caller that depends on it should
  // check its length.
  std::string tokenOf(const Background& user) {
    std::istringstream out(user.out());
    for (std::string word; out >> word;) {
      if (word == "token" && out >> word) return word;
    }
    return {};
  }

  // Stops the server; the staying user must have been answered quickly all along.
  void expectUserUnaffected(Background& user) {
    // The server is stopped first because the user stays connected until then; its exit code, 0 on
    // success, is its verdict on the whole stay.
    server_->signal(SIGTERM);
    const auto code = user.wait(30s);
    // A failed ASSERT leaves only this helper, not the calling test. server_ is then still set, so
    // TearDown() stops it.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << user.out();
    EXPECT_NE(user.out().find("pings "), std::string::npos) << user.out();
    const auto stopped = server_->wait(30s);
    EXPECT_TRUE(stopped.has_value() && *stopped == 0) << server_->err();
    // Tells TearDown() that the process has been waited for and must not be signalled again.
    server_.reset();
  }

  // Members are destroyed in reverse order, so the directory outlives server_, whose process was
  // started with it.
  TempDir dir_{"http2-e2e"};
  const int port_ = FreePort();
  fs::path curl_;
  std::unique_ptr<Background> server_;
};

bool haveNodeClients() { return fs::exists(kE2EDir / "node" / "node_modules" / "ws"); }

TEST_F(Http2E2E, EveryRouteAnswersTheSameOverHttp2) {
  for (const std::string path : {"/healthz", "/", "/nowhere", "/api/files/0123"}) same(path);
  // HEAD: curl prints the header as the body; status and length must agree.
  const Reply head1 = curl("--http1.1", "/", {"--head"});
  const Reply head2 = curl("--http2", "/", {"--head"});
  // same() does not fit HEAD, because the printed header block starts with a status line that
  // names the protocol and so differs between the two replies.
  EXPECT_EQ(head2.status, 200);
  EXPECT_EQ(head2.header("content-length"), head1.header("content-length"));
  EXPECT_EQ(head2.header("content-type"), head1.header("content-type"));
  same("/", {"--request", "POST"});
  const Reply info = same("/");
  EXPECT_EQ(info.status, 200);
  // The page must name the host and port that the client used, so the expected text is built from
  // this run's port.
  EXPECT_NE(info.body.find("Connect with the vorlane desktop client to 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << info.body;
  // Over HTTP/2 "/ws" is not a WebSocket: that needs HTTP/1.1.
  EXPECT_EQ(curl("--http2", "/ws").status, 400);
  // Without a token, both protocols refuse uploads alike.
  EXPECT_EQ(same("/api/files", {"--data-binary", "x"}).status, 401);
}

TEST_F(Http2E2E, UploadsAndRangeDownloadsOverHttp2) {
  if (!haveNodeClients()) GTEST_SKIP() << "the Node test clients are missing: run scripts/install-node-deps";
  auto user = stayingUser();
  const std::string token = tokenOf(*user);
  // An empty or cut token would otherwise show up only later, as puzzling 401 replies.
  ASSERT_EQ(token.size(), 48u) << user->out();
  const std::string auth = "Authorization: Bearer " + token;

  // 300000 bytes exceed HTTP/2's default flow-control window of 65535 but stay below the upload
  // limit.
  std::string data(300000, '\0');
  // i * 13 alone would repeat every 256 bytes; adding i / 1000 shifts the pattern at each
  // thousand, which helps to expose data taken from a wrong offset. Byte 1000 is (13000 + 1) &
  // 0xff = 201, where the plain pattern would give 200.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + i / 1000) & 0xff);
  std::ofstream(dir_.path() / "data.bin", std::ios::binary) << data;

  // Multipart and raw uploads over HTTP/2.
  const Reply form = curl("--http2", "/api/files", {"--header", auth, "--form", "file=@" + (dir_.path() / "data.bin").string() + ";filename=form.bin"});
  // curl falls back to HTTP/1.1 when HTTP/2 is not negotiated, and the upload could then succeed
  // without testing what it should.
  ASSERT_EQ(form.version, "2");
  ASSERT_EQ(form.status, 201) << form.body << form.failure;
  EXPECT_NE(form.body.find("\"name\":\"form.bin\""), std::string::npos) << form.body;
  // In a raw upload the file name travels percent-encoded in a header, so "raw%20name.bin" has to
  // come back with a real space.
  const Reply raw = curl("--http2", "/api/files", {"--header", auth, "--header", "X-Filename: raw%20name.bin",
                                                   "--header", "Content-Type: application/octet-stream",
                                                   "--data-binary", "@" + (dir_.path() / "data.bin").string()});
  ASSERT_EQ(raw.status, 201) << raw.body << raw.failure;
  EXPECT_NE(raw.body.find("\"name\":\"raw name.bin\""), std::string::npos) << raw.body;
  const auto idAt = raw.body.find("\"id\":\"");
  ASSERT_NE(idAt, std::string::npos);
  // The searched text "id":" is 6 characters long, quotes included, so the 32-character id starts
  // at idAt + 6.
  const std::string id = raw.body.substr(idAt + 6, 32);

  // Downloads: whole, a range, a conditional request, a range past the end.
  const Reply whole = same("/api/files/" + id, {"--header", auth});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data);
  // Both ends of a byte range are inclusive: 70999 - 1000 + 1 = 70000 bytes, which is the length
  // passed to substr() below.
  const Reply part = same("/api/files/" + id, {"--header", auth, "--header", "Range: bytes=1000-70999"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 1000-70999/300000");
  EXPECT_TRUE(part.body == data.substr(1000, 70000));
  // Sending back the server's own Last-Modified value keeps the test independent of the clock.
  const Reply unchanged = same("/api/files/" + id, {"--header", auth, "--header", "If-Modified-Since: " + whole.header("last-modified")});
  EXPECT_EQ(unchanged.status, 304);
  // The file ends at byte 299999, so a range starting at 400000 has nothing to deliver.
  EXPECT_EQ(same("/api/files/" + id, {"--header", auth, "--header", "Range: bytes=400000-"}).status, 416);

  // Beyond the upload limit (1 MiB): refused from the declared length, before the body.
  std::ofstream(dir_.path() / "big.bin", std::ios::binary) << std::string(2 * 1024 * 1024, 'b');
  const Reply big = curl("--http2", "/api/files", {"--header", auth, "--header", "X-Filename: big.bin",
                                                   "--data-binary", "@" + (dir_.path() / "big.bin").string()});
  EXPECT_EQ(big.status, 413) << big.failure;
  EXPECT_EQ(big.body, "file too large\n");

  expectUserUnaffected(*user);
}

TEST_F(Http2E2E, FloodsEndTheirOwnConnectionOnly) {
  if (!haveNodeClients()) GTEST_SKIP() << "the Node test clients are missing: run scripts/install-node-deps";
  auto user = stayingUser();

  std::string resets, continuation, pings;
  // Streams opened by a client have odd ids, so this makes 2000 requests, 1 to 3999. Each is
  // complete when sent and is cancelled by the very next frame.
  for (uint32_t id = 1; id < 4000; id += 2) {
    resets += frames::frame(frames::HEADERS, frames::END_HEADERS | frames::END_STREAM, id, frames::getBlock("/")) +
              frames::rstStream(id, 8);
  }
  // END_HEADERS is left out, so the header block stays open, and the CONTINUATION frames below,
  // sent with no flags, never close it.
  continuation = frames::frame(frames::HEADERS, frames::END_STREAM, 1, frames::getBlock("/"));
  for (int i = 0; i < 50; ++i) {
    continuation += frames::frame(frames::CONTINUATION, 0, 1, frames::literal("x-pad", std::string(1000, 'c')));
  }
  // A PING payload must be exactly 8 bytes; another size would be a framing error and end the
  // connection for the wrong reason. With no ACK flag, each one asks for an answer.
  for (int i = 0; i < 5000; ++i) pings += frames::frame(frames::PING, 0, 0, std::string(8, 'p'));

  for (const auto& [name, bytes] : std::map<std::string, std::string>{
           {"rapid reset", resets}, {"continuation", continuation}, {"ping", pings}}) {
    SCOPED_TRACE(name);
    // Each round opens a fresh connection, which also shows that the server still accepts this
    // address after dropping the previous flood.
    for (int round = 0; round < 3; ++round) {
      httpd::test::RawH2 attacker(static_cast<uint16_t>(port_));
      ASSERT_TRUE(attacker.connected());
      attacker.send(bytes);
      // Asked before drain(), while the flooding connection is still open on this side, so the
      // answer has to come alongside the flood.
      const Reply meanwhile = curl("--http1.1", "/healthz");
      EXPECT_EQ(meanwhile.status, 200);
      EXPECT_EQ(meanwhile.body, "ok\n");
      const auto seen = attacker.drain();
      EXPECT_TRUE(seen.closed);
      ASSERT_TRUE(seen.goaway.has_value());
      // Code 0 means a graceful close without error, so it would not show that the flood was
      // recognised.
      EXPECT_NE(*seen.goaway, 0u) << "a GOAWAY that names the misbehaviour";
    }
  }
  EXPECT_EQ(curl("--http2", "/healthz").status, 200);
  expectUserUnaffected(*user);
}

class MetricsE2E : public Http2E2E {
 protected:
  std::map<std::string, std::string> env() const override {
    return {{"VORLANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metricsPort_)}};
  }
  std::map<std::string, double> scrape() {
    const Reply r = curl("--http1.1", "/metrics", {}, "http://127.0.0.1:" + std::to_string(metricsPort_));
    EXPECT_EQ(r.status, 200) << r.failure;
    EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    auto parsed = metrics::test::ParseExposition(r.body);
    if (auto* bad = std::get_if<std::string>(&parsed)) {
      ADD_FAILURE() << "not exposition format: " << *bad << "\n" << r.body;
      return {};
    }
    // Reached only with parsed samples. After a parse error the empty map is returned instead, and
    // a caller's at() then throws and ends the test.
    return std::get<std::map<std::string, double>>(parsed);
  }
  const int metricsPort_ = FreePort();
};

TEST_F(MetricsE2E, CountsWhatTheServerDidOnItsOwnListener) {
  if (!haveNodeClients()) GTEST_SKIP() << "the Node test clients are missing: run scripts/install-node-deps";
  // SetUp() waits only for the main start message, so the metrics listener needs a wait of its own
  // before the first scrape.
  ASSERT_TRUE(server_->waitErr("msg=\"metrics listening\"")) << server_->err();
  // Counters are judged by their growth from this scrape, so whatever was counted earlier does not
  // matter.
  const auto before = scrape();
  EXPECT_GT(before.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(before.at("process_open_fds"), 0);
  EXPECT_EQ(before.at("vorlane_sessions"), 0);

  auto user = stayingUser();
  const std::string auth = "Authorization: Bearer " + tokenOf(*user);
  std::ofstream(dir_.path() / "data.bin", std::ios::binary) << std::string(5000, 'd');
  const Reply up = curl("--http2", "/api/files", {"--header", auth, "--header", "X-Filename: d.bin",
                                                  "--data-binary", "@" + (dir_.path() / "data.bin").string()});
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id = up.body.substr(up.body.find("\"id\":\"") + 6, 32);
  // Bytes 0 to 999 are 1000 of the file's 5000, which lets the download counter show that it
  // counts what was sent and not the file size.
  EXPECT_EQ(curl("--http2", "/api/files/" + id, {"--header", auth, "--header", "Range: bytes=0-999"}).status, 206);
  for (int i = 0; i < 3; ++i) curl("--http1.1", "/healthz");
  curl("--http2", "/nowhere");
  // The metrics page is not served on the public port.
  EXPECT_EQ(curl("--http2", "/metrics").status, 404);

  const auto after = scrape();
  // A series that is absent from a scrape counts as 0, since a labelled one may first appear with
  // its first event.
  const auto moved = [&](const std::string& name) {
    return (after.count(name) ? after.at(name) : 0) - (before.count(name) ? before.at(name) : 0);
  };
  EXPECT_EQ(after.at("vorlane_sessions"), 1);
  EXPECT_EQ(moved("vorlane_file_uploads_total"), 1);
  EXPECT_EQ(moved("vorlane_file_upload_bytes_total"), 5000);
  EXPECT_EQ(moved("vorlane_file_downloads_total"), 1);
  EXPECT_EQ(moved("vorlane_file_download_bytes_total"), 1000);
  // These are the three /healthz requests; the scrapes themselves must not be counted here.
  EXPECT_EQ(moved("vorlane_http_requests_total{protocol=\"1.1\",code=\"2xx\"}"), 3);
  // The upload (201) and the range download (206).
  EXPECT_EQ(moved("vorlane_http_requests_total{protocol=\"2\",code=\"2xx\"}"), 2);
  // The two 404 replies, for /nowhere and /metrics.
  EXPECT_EQ(moved("vorlane_http_requests_total{protocol=\"2\",code=\"4xx\"}"), 2);
  // Each curl run connects anew: upload, download, three health checks and two 404s make 7. The
  // user's own connection may come on top, hence "at least".
  EXPECT_GE(moved("vorlane_https_connections_total"), 7);
  EXPECT_EQ(after.at("vorlane_disk_low"), 0);
  EXPECT_GT(after.at("vorlane_disk_free_bytes"), 0);
  EXPECT_GE(after.at("process_cpu_seconds_total"), before.at("process_cpu_seconds_total"));
  expectUserUnaffected(*user);
}

}  // namespace
}  // namespace vorlane::e2e
