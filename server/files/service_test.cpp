// The file service over real loopback HTTPS: the HTTPS server with the service's
// handler, a real database in a temporary directory, a frozen clock and a client
// that writes every byte of its requests by hand.
#include "files/service.hpp"

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "files/content.hpp"
#include "files/intake.hpp"
#include "files/names.hpp"
#include "files/testimages.hpp"
#include "log/capture.hpp"
#include "httpd/router.hpp"
#include "httpd/server.hpp"
#include "httpd/test_tls.hpp"
#include "store/store.hpp"
#include "store/testutil.hpp"

namespace vorlane::files {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using httpd::test::HttpReply;
using httpd::test::TlsClient;
using Fields = std::map<std::string, std::string>;

// Small enough that an oversized body is just 1001 bytes and the quota sums stay easy to follow.
constexpr std::int64_t kMaxBytes = 1000;
// The 1 MiB reserve of the disk guard. An upload needs this much free plus kMaxBytes, whatever its
// real size.
constexpr std::uint64_t kMinFree = 1 << 20;
const Fields kErrorHeaders = {{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}};

template <typename Cond>
bool eventually(Cond cond) {
  // Polls for about 5 seconds (500 times 10 ms). The condition is evaluated once more for the
  // result, so it must bear being called again after it was true.
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// A request with the given headers (one "Name: value" per line) and body.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                     const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  // A POST gets the body's true length unless the caller framed it already. That lets a test
  // declare 900 bytes and send 300, or send chunks.
  if (method == "POST" && headers.find("Content-Length") == std::string::npos &&
      headers.find("Transfer-Encoding") == std::string::npos) {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

std::string auth(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// Splits the body into chunks of 4000 bytes with hexadecimal sizes and ends with the zero chunk.
// 70000 bytes become 17 chunks marked fa0 and one of 2000 marked 7d0; an empty body is the zero
// chunk alone.
std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 4000) {
    const std::string piece = body.substr(at, 4000);
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n\r\n";
}

// Its 38 characters count in the offsets at which RefusalsBeforeAndWhileReading cuts a form. For
// field "file" and filename "a", 143 bytes come before the data, so a cut at 146 keeps "dat" and a
// cut at 100 ends inside the part header. Changing the length shifts both cuts.
constexpr std::string_view kBoundary = "----vorlaneTestBoundary7MA4YWxkTrZu0gW";

// One part without the closing boundary, which form adds after the last one. An empty filename
// leaves the parameter out altogether.
std::string formPart(const std::string& field, const std::string& filename, const std::string& data) {
  std::string part = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, field);
  if (!filename.empty()) part += fmt::format("; filename=\"{}\"", filename);
  return part + "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
std::string form(const std::string& parts) { return parts + fmt::format("--{}--\r\n", kBoundary); }
std::string formType() { return fmt::format("Content-Type: multipart/form-data; boundary={}\r\n", kBoundary); }

// As a map the headers can be compared whole and in any order, so a header nobody expected fails
// the test just like a missing one.
Fields headersOf(const HttpReply& r) { return Fields(r.headers.begin(), r.headers.end()); }

// Runs server and client in one process: two threads drive io_ for the server while the test
// thread writes requests and reads replies. SetUp opens the store and starts the threads; a test
// calls start itself, because the options differ, and tests of Service::New do without it. The
// clock and the free disk space are atomics that a test changes while the server is running.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a server that stops reading must not kill the client
    cert_ = httpd::test::makeCert();
    // The threads start before there is anything to do; work_ keeps run from returning until
    // TearDown resets it.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto st = store::Store::Open(tmp_ / "vorlane.db");
    ASSERT_TRUE(st) << st.error().text();
    st_ = std::move(*st);
  }

  void TearDown() override {
    // The order matters. The server stops first, so that no new request reaches the service;
    // releasing work_ then lets the threads run out and be joined; only after that is the service
    // destroyed, since its handlers hold a pointer to it. A test that did not call start has no
    // server to close.
    if (server_) {
      server_->Close();
      // Valid only if start got as far as Serve. The limit keeps this wait from lasting forever.
      if (served_.valid()) served_.wait_for(5s);
      server_.reset();
    }
    work_.reset();
    for (auto& t : threads_) t.join();
    svc_.reset();
    httpd::test::freeCert(cert_);
  }

  // Starts the service (options adjusted by tweak) behind an HTTPS server.
  void start(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.Dir = dir_;
    o.Store = st_.get();
    o.MaxBytes = kMaxBytes;
    o.Disk = &guard_;
    o.Logger = log_.logger();
    o.Now = [this] { return kEpoch + std::chrono::milliseconds(shiftMs_.load()); };
    // Runs last, so a test can override every option set above.
    if (tweak) tweak(o);
    auto svc = Service::New(std::move(o));
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);

    httpd::Router router;
    // Mounted twice, for the exact path and for the subtree. Each call builds a router of its own,
    // but both lead to the same service and so share tokens and quotas.
    ASSERT_TRUE(router.handle("/api/files", svc_->Handler()));
    ASSERT_TRUE(router.handle("/api/files/", svc_->Handler()));
    httpd::Options ho;
    ho.tls = cert_.serverContext;
    ho.handler = router;
    ho.errorLog = [](std::string_view) {};
    auto server = httpd::Server::New(io_.get_executor(), std::move(ho));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client can
    // connect even before Serve runs; the port must be read before the acceptor is moved away.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    served_ = asio::co_spawn(io_, server_->Serve(std::move(acceptor)), asio::use_future);
  }

  std::string token(const std::string& uid = "alice") {
    auto t = svc_->IssueToken(uid);
    EXPECT_TRUE(t);
    return t ? t->token : "";
  }

  // One request on a fresh connection.
  HttpReply send(const std::string& raw, bool head = false) {
    TlsClient c(port_);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.write(raw));
    // A HEAD reply announces a length but has no body, so the reader has to be told not to wait
    // for one.
    auto r = c.readReply(head);
    EXPECT_TRUE(r) << "no reply to " << raw.substr(0, raw.find("\r\n"));
    // Without a reply the caller gets an empty one, and its own checks fail too instead of reading
    // a missing value.
    return r.value_or(HttpReply{});
  }

  HttpReply uploadRaw(const std::string& tok, const std::string& body, const std::string& extra = "") {
    return send(request("POST", "/api/files", auth(tok) + extra, body));
  }

  // The attachment record of a successful upload.
  boost::json::object uploaded(const HttpReply& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("}\n"));
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    return !ec && v.is_object() ? v.as_object() : boost::json::object{};
  }

  static void expectError(const HttpReply& r, int status, const std::string& text) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, text + "\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }

  // Names in the files directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Tells an upload still in progress from a stored file, whose name is a bare id.
  bool anyTemporary() const {
    for (const auto& n : entries())
      if (n.starts_with(kTempPrefix)) return true;
    return false;
  }
  std::string fileText(const std::string& id) const {
    std::ifstream in(dir_ / id, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The service's clock stands at this instant plus shiftMs_. File times still come from the
  // system, which is why the tests take Last-Modified from stat and not from here.
  const TimePoint kEpoch = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Written by the test thread and read by server threads, hence atomic.
  std::atomic<std::int64_t> shiftMs_{0};
  std::atomic<std::int64_t> freeBytes_{-1};  // -1: the query fails
  // dir_ and guard_ are initialised from this member, so it must be declared before them.
  store::testutil::TempDir tmp_;
  fs::path dir_ = tmp_ / "files";
  // Reports whatever freeBytes_ holds instead of the real disk. At the default of -1 the query
  // fails and uploads are let through, so tests that are not about disk space need no setup.
  diskspace::Guard guard_{tmp_.path(), kMinFree, [this](const fs::path&) -> std::optional<std::uint64_t> {
                            const auto v = freeBytes_.load();
                            if (v < 0) return std::nullopt;
                            return static_cast<std::uint64_t>(v);
                          }};
  log::Capture log_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  httpd::test::TestCert cert_;
  std::unique_ptr<httpd::Server> server_;
  std::future<Result<void>> served_;
  std::uint16_t port_ = 0;
};

TEST_F(ServiceTest, NewNeedsStoreAndDirectoryAndMakesThePrivateDirectory) {
  // Each of the two option sets lacks one required member, and both must give the same message.
  for (auto broken : {Options{.Dir = dir_}, Options{.Store = st_.get()}}) {
    auto s = Service::New(std::move(broken));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "files: Store and Dir are required");
  }
  auto s = Service::New({.Dir = dir_, .Store = st_.get(), .MaxBytes = 25 << 20});
  ASSERT_TRUE(s);
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*s)->MaxBytes(), 25 << 20);
  EXPECT_EQ((*s)->QuotaPerUser(), 524288000);  // the larger of 2 x 25 MiB and 500 MiB

  // vorlane.db is a regular file, so no directory can be made below it. Just the prefix is
  // compared, because the rest comes from the system.
  auto failed = Service::New({.Dir = tmp_ / "vorlane.db" / "files", .Store = st_.get()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("files: ")) << failed.error().text();
}

TEST_F(ServiceTest, TokensAreRequiredAndChecked) {
  start();
  const std::string tok = token("alice");

  // The scheme is matched without regard to case and extra spaces around the token are ignored; a
  // missing token, another scheme or one character too many is refused.
  const std::pair<std::string, bool> forms[] = {
      {"", false},
      {"Authorization: Bearer\r\n", false},
      {"Authorization: Bearer \r\n", false},
      {"Authorization: Basic " + tok + "\r\n", false},
      {"Authorization: Bearer " + tok + "x\r\n", false},
      {"Authorization: BEARER    " + tok + "  \r\n", true},
      {"Authorization: bearer " + tok + "\r\n", true},
  };
  for (const auto& [header, ok] : forms) {
    SCOPED_TRACE(header);
    auto r = send(request("POST", "/api/files", header + "X-Filename: a.txt\r\n", "hello"));
    if (ok) {
      EXPECT_EQ(r.status, 201) << r.body;
      continue;
    }
    expectError(r, 401, "missing or invalid file token");
    // Compared as a whole, so the reply may hold nothing else. The length 30 is the 29 characters
    // of the text plus the newline.
    EXPECT_EQ(headersOf(r), (Fields{{"content-type", "text/plain; charset=utf-8"},
                                    {"x-content-type-options", "nosniff"},
                                    {"www-authenticate", "Bearer realm=\"vorlane\""},
                                    {"content-length", "30"}}));
    // No such file exists, yet the answer is 401 and not 404: the token is checked before the
    // lookup.
    auto d = send(request("GET", "/api/files/0123456789abcdef0123456789abcdef", header));
    expectError(d, 401, "missing or invalid file token");
    EXPECT_EQ(d.header("www-authenticate"), "Bearer realm=\"vorlane\"");
  }

  // An hour later the token has expired; a new one works.
  shiftMs_ += 3600'000;
  // start leaves TTL unset, which means one hour. The clock stands exactly at the expiry, so that
  // instant already counts as expired.
  expectError(uploadRaw(tok, "late"), 401, "missing or invalid file token");
  EXPECT_EQ(uploadRaw(token("alice"), "fresh").status, 201);

  // A ninth token drops the first; a ban revokes them all.
  std::vector<std::string> tokens;
  for (int i = 0; i < 9; ++i) tokens.push_back(token("bob"));
  // Eight tokens per user are kept, so of the nine the one at index 0 is gone and index 1 is the
  // oldest that still works.
  expectError(uploadRaw(tokens[0], "x"), 401, "missing or invalid file token");
  EXPECT_EQ(uploadRaw(tokens[1], "x").status, 201);
  svc_->RevokeUID("bob");
  // Index 8 was the newest token and would still be valid but for the revocation.
  expectError(uploadRaw(tokens[8], "x"), 401, "missing or invalid file token");
}

TEST_F(ServiceTest, RawUploadAndDownloadWithExactHeaders) {
  start();
  const std::string tok = token("alice");
  const std::string body = "plain text, line one\nline two\n";
  // Decodes to docs/résumé "final"+v2.txt. The folder and the quotes are then dropped, while the
  // plus stays a plus and does not turn into a space.
  auto att = uploaded(uploadRaw(tok, body, "X-Filename: docs%2Fr%C3%A9sum%C3%A9%20%22final%22+v2.txt\r\n"));
  const std::string id(att["id"].as_string());
  EXPECT_TRUE(ValidFileID(id));
  EXPECT_EQ(att["name"].as_string(), "résumé final+v2.txt");
  EXPECT_EQ(att["size"].as_int64(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(att["mime"].as_string(), "text/plain; charset=utf-8");
  EXPECT_FALSE(att.contains("w"));
  EXPECT_FALSE(att.contains("h"));

  // The row, the file (private), and nothing else in the directory.
  auto row = st_->File(store::Ctx::Background(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (store::File{.ID = id, .UploaderUID = "alice", .Name = "résumé final+v2.txt",
                               .Mime = "text/plain; charset=utf-8", .Size = static_cast<std::int64_t>(body.size()),
                               .Width = 0, .Height = 0, .Created = UnixMillis(kEpoch)}));
  // One entry under the final id shows that the temporary file was renamed and not copied.
  EXPECT_EQ(entries(), std::vector<std::string>{id});
  EXPECT_EQ(fileText(id), body);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Cut to whole seconds, as HTTP dates carry no fraction.
  const std::string lastModified = HTTPDate(TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)));

  // Any valid token downloads any file.
  auto d = send(request("GET", "/api/files/" + id, auth(token("bob"))));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, body);
  // Checks the complete header set. The disposition is computed for "text/plain" although the
  // stored type has a charset, so the parameter must make no difference to it.
  EXPECT_EQ(headersOf(d),
            (Fields{{"content-type", "text/plain; charset=utf-8"},
                    {"content-disposition", ContentDisposition("text/plain", "résumé final+v2.txt")},
                    {"x-content-type-options", "nosniff"},
                    {"content-security-policy", "default-src 'none'; sandbox"},
                    {"cache-control", "private, max-age=31536000, immutable"},
                    {"last-modified", lastModified},
                    {"accept-ranges", "bytes"},
                    {"content-length", std::to_string(body.size())}}));

  // Both ends of a range are inclusive and count from 0: in "plain text" the bytes 6 to 9 are
  // "text".
  auto part = send(request("GET", "/api/files/" + id, auth(tok) + "Range: bytes=6-9\r\n"));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "text");
  EXPECT_EQ(part.header("content-range"), fmt::format("bytes 6-9/{}", body.size()));

  // The file's own time may have a fraction of a second that this header lacks; the answer must
  // still be 304, so the comparison has to ignore the fraction.
  auto notModified = send(request("GET", "/api/files/" + id, auth(tok) + "If-Modified-Since: " + lastModified + "\r\n"));
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.header("content-type"), "");
  EXPECT_EQ(notModified.header("last-modified"), lastModified);

  auto head = send(request("HEAD", "/api/files/" + id, auth(tok)), /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(body.size()));
}

TEST_F(ServiceTest, MultipartUploadOfImagesAndDamagedImages) {
  start();
  const std::string tok = token();
  const std::string png = testimages::Png(3, 2);
  // The field before the file is skipped, and the first part named "file" wins: the second one
  // must not change the name, the size or the content.
  const std::string body = form(formPart("comment", "", "not this one") + formPart("file", "album/cat.png", png) +
                                formPart("file", "second.png", "ignored"));
  auto att = uploaded(send(request("POST", "/api/files", auth(tok) + formType(), body)));
  const std::string id(att["id"].as_string());
  EXPECT_EQ(att["name"].as_string(), "cat.png");
  EXPECT_EQ(att["mime"].as_string(), "image/png");
  EXPECT_EQ(att["size"].as_int64(), static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(att["w"].as_int64(), 3);
  EXPECT_EQ(att["h"].as_int64(), 2);
  EXPECT_EQ(fileText(id), png);

  auto d = send(request("GET", "/api/files/" + id, auth(tok)));
  EXPECT_EQ(d.body, png);
  EXPECT_EQ(d.header("content-type"), "image/png");
  EXPECT_EQ(d.header("content-disposition"), "inline; filename=cat.png");

  // A PNG signature with a broken header is stored, but never shown inline; sent
  // in chunks without a declared length.
  std::string damaged = png;
  // Offset 12 comes after the 8-byte signature and the 4-byte chunk length.
  damaged[12] = 'X';  // the IHDR chunk type
  att = uploaded(send(request("POST", "/api/files", auth(tok) + formType() + "Transfer-Encoding: chunked\r\n",
                              chunked(form(formPart("file", "broken.png", damaged))))));
  // The signature alone would say PNG; since the image cannot be measured, the type falls back to
  // plain bytes and the download below becomes an attachment.
  EXPECT_EQ(att["mime"].as_string(), "application/octet-stream");
  EXPECT_FALSE(att.contains("w"));
  auto row = st_->File(store::Ctx::Background(), std::string(att["id"].as_string()));
  ASSERT_TRUE(row);
  // Missing dimensions are stored as 0 in the row and left out of the JSON record.
  EXPECT_EQ(row->Width, 0);
  EXPECT_EQ(row->Height, 0);
  d = send(request("GET", "/api/files/" + row->ID, auth(tok)));
  EXPECT_EQ(d.header("content-type"), "application/octet-stream");
  EXPECT_EQ(d.header("content-disposition"), "attachment; filename=broken.png");
}

TEST_F(ServiceTest, RefusalsBeforeAndWhileReading) {
  start();
  // Each case acts for a user of its own, so that the upload rate limit stays out
  // of the way; "@TOKEN@" stands for that user's token.
  const std::string tok = "@TOKEN@";
  const std::string tooBig(kMaxBytes + 1, 'a');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string text;
  };
  // The cut forms are sent with the length of what is left, so for the server the body ends
  // normally and it is the form that is incomplete. That tests the form reader's verdict and not a
  // broken connection: a cut in the data counts as interrupted, a cut before it as a missing
  // field.
  const Case cases[] = {
      // The client waits for the go-ahead that never comes: the refusal is the answer.
      {"declared length beyond the body limit",
       request("POST", "/api/files",
               auth(tok) + fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", kMaxBytes + 65537)),
       413, "file too large"},
      {"raw body one byte too large", request("POST", "/api/files", auth(tok), tooBig), 413, "file too large"},
      {"undeclared raw body beyond the body limit",
       request("POST", "/api/files", auth(tok) + "Transfer-Encoding: chunked\r\n", chunked(std::string(70000, 'b'))),
       413, "file too large"},
      {"multipart file too large", request("POST", "/api/files", auth(tok) + formType(), form(formPart("file", "a", tooBig))),
       413, "file too large"},
      {"empty raw body", request("POST", "/api/files", auth(tok), ""), 400, "empty file"},
      {"empty file part", request("POST", "/api/files", auth(tok) + formType(), form(formPart("file", "a", ""))), 400,
       "empty file"},
      {"no file field", request("POST", "/api/files", auth(tok) + formType(), form(formPart("other", "a", "data"))),
       400, "multipart field \"file\" missing"},
      {"form without boundary",
       request("POST", "/api/files", auth(tok) + "Content-Type: multipart/form-data\r\n", "data"), 400,
       "malformed multipart body"},
      {"form cut inside the file",
       request("POST", "/api/files", auth(tok) + formType(), formPart("file", "a", "data").substr(0, 146)), 400,
       "upload interrupted"},
      {"form cut inside the part header",
       request("POST", "/api/files", auth(tok) + formType(), formPart("file", "a", "data").substr(0, 100)), 400,
       "multipart field \"file\" missing"},
  };
  int user = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = c.request;
    // The placeholder stands in a header, so putting in a token of another length leaves
    // Content-Length correct. It must occur in each request, or replace throws.
    raw.replace(raw.find(tok), tok.size(), token(fmt::format("user{}", ++user)));
    expectError(send(raw), c.status, c.text);
    // Needs no waiting: the intake is destroyed when receive returns, which is before the reply is
    // written.
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
  // All cases came from the same address, so zero means that none of the refused uploads kept its
  // reservation.
  EXPECT_EQ(svc_->AddressBytes("127.0.0.1"), 0);
}

TEST_F(ServiceTest, UploadsDisabled) {
  // Tokens are still issued and checked; the refusal comes after authentication, so a valid token
  // is needed to see it.
  start([](Options& o) { o.MaxBytes = 0; });
  expectError(uploadRaw(token(), "data"), 403, "uploads are disabled on this server");
}

TEST_F(ServiceTest, LowDiskRefusesBeforeReading) {
  start();
  // One byte less than required. The body has 4 bytes, but the space for the largest file is what
  // gets set aside.
  freeBytes_ = kMinFree + kMaxBytes - 1;
  expectError(uploadRaw(token(), "data"), 507, "the server is out of storage space");
  EXPECT_TRUE(log_.contains("level=WARN msg=\"refusing upload: the data directory is low on disk space\" dir=")) << log_.text();

  // The cached figure is kept for ten seconds of the service's clock.
  freeBytes_ = kMinFree + kMaxBytes;
  expectError(uploadRaw(token(), "data"), 507, "the server is out of storage space");
  shiftMs_ += 10'000;
  // After ten seconds the guard asks again, and exactly the required space is enough. These 4
  // bytes then come off the cached figure, which leaves the next upload 4 bytes short.
  EXPECT_EQ(uploadRaw(token(), "data").status, 201);
  // The upload lowered the cached figure.
  expectError(uploadRaw(token(), "data"), 507, "the server is out of storage space");
}

TEST_F(ServiceTest, EleventhUploadInAMomentIsRateLimited) {
  start();
  const std::string tok = token();
  // The clock stands still, so nothing refills between the requests and ten is the whole burst.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(uploadRaw(tok, "x").status, 201) << i;
  auto r = uploadRaw(tok, "x");
  expectError(r, 429, "too many uploads");
  // The header is the wait in whole seconds plus one, so 2 or more means a wait of at least one
  // full second.
  EXPECT_GE(std::stoi(r.header("retry-after")), 2);
  // Two seconds must bring back at least one upload.
  shiftMs_ += 2000;
  EXPECT_EQ(uploadRaw(tok, "x").status, 201);
}

TEST_F(ServiceTest, DailyQuotaShrinksTheAllowanceAndRecovers) {
  // One and a half times the largest file, so the second upload of the day meets the quota before
  // the size limit.
  start([](Options& o) { o.Quota = 1500; });
  const std::string tok = token();
  EXPECT_EQ(uploadRaw(tok, std::string(1000, 'a')).status, 201);
  // 500 bytes are left today: beyond them the quota, not the size limit, refuses.
  expectError(uploadRaw(tok, std::string(600, 'b')), 413, "daily upload quota exceeded");
  // The refused 600 bytes were given back; just the first file counts.
  EXPECT_EQ(svc_->AddressBytes("127.0.0.1"), 1000);
  EXPECT_EQ(uploadRaw(tok, std::string(500, 'c')).status, 201);
  // Nothing is left now, so the refusal comes before the body is read and with 429. The 413 above
  // has the same text but is found out while reading.
  expectError(uploadRaw(tok, "d"), 429, "daily upload quota exceeded");
  EXPECT_EQ(svc_->AddressBytes("127.0.0.1"), 1500);

  // One millisecond past 24 hours, so the earlier uploads fall out of the window. The old token
  // has expired by then too, hence the new one below.
  shiftMs_ += 24 * 3600'000 + 1;
  const std::string tomorrow = token();
  EXPECT_EQ(uploadRaw(tomorrow, std::string(1000, 'e')).status, 201);
}

TEST_F(ServiceTest, QuotaThatCannotBeCheckedRefuses) {
  start();
  const std::string tok = token();
  // Authentication does not use the database, so the request gets as far as the quota query, the
  // first call that meets the closed store.
  ASSERT_TRUE(st_->Close());
  auto r = uploadRaw(tok, "data");
  expectError(r, 503, "cannot check the upload quota");  // the server's fault, not a rate limit
  EXPECT_EQ(r.header("retry-after"), "30");
  EXPECT_TRUE(log_.contains("level=ERROR msg=\"upload quota\" uid=alice err=")) << log_.text();
}

TEST_F(ServiceTest, RowThatCannotBeWrittenLeavesNoFile) {
  start([](Options& o) { o.Quota = -1; });  // no quota query, so the insert is the first store call
  const std::string tok = token();
  ASSERT_TRUE(st_->Close());
  expectError(uploadRaw(tok, "data"), 500, "cannot store file");
  // The file had its final name before the insert failed, so an empty directory shows that it was
  // removed again.
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_TRUE(log_.contains("level=ERROR msg=\"file upload failed\" uid=alice err=\"store: insert file")) << log_.text();
}

TEST_F(ServiceTest, DownloadRefusals) {
  start();
  const std::string tok = token();
  auto att = uploaded(uploadRaw(tok, "data"));
  const std::string id(att["id"].as_string());
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A well-formed id that has a row but no file, so the lookup succeeds and the open fails.
  const std::string ghost = *NewFileID();
  ASSERT_TRUE(st_->InsertFile(store::Ctx::Background(),
                              {.ID = ghost, .UploaderUID = "x", .Name = "g", .Mime = "text/plain", .Size = 1, .Created = 1}));
  // In order: one digit short, upper case, unknown, row without a file, one digit too long. The
  // answer is the same for all five, so a client cannot tell why an id was refused.
  for (const std::string& bad : {id.substr(1), upper, std::string(*NewFileID()), ghost, id + "0"}) {
    SCOPED_TRACE(bad);
    expectError(send(request("GET", "/api/files/" + bad, auth(tok))), 404, "not found");
  }
  // Percent-encoded digits name the same file.
  EXPECT_EQ(send(request("GET", "/api/files/%3" + id.substr(0, 1) + id.substr(1), auth(tok))).body,
            id[0] >= '0' && id[0] <= '9' ? "data" : "not found\n");

  // Paths and methods the two routes do not serve.
  EXPECT_EQ(send(request("GET", "/api/files", auth(tok))).status, 405);
  EXPECT_EQ(send(request("POST", "/api/files/" + id, auth(tok))).status, 405);
  // The id is real, but a second segment makes it a path the route does not serve. The text is
  // that of an unknown page and not the "not found" of an unknown file.
  auto deeper = send(request("GET", "/api/files/" + id + "/more", auth(tok)));
  EXPECT_EQ(deeper.status, 404);
  EXPECT_EQ(deeper.body, "404 page not found\n");
}

TEST_F(ServiceTest, ClientThatLeavesMidUploadLeavesNothingBehind) {
  start();
  const std::string tok = token();
  {
    TlsClient c(port_);
    ASSERT_TRUE(c.connected());
    // Declares 900 bytes and sends 300, so the server is left waiting in its read loop with the
    // temporary file open. The size is not known yet, so the whole allowance of kMaxBytes is held.
    ASSERT_TRUE(c.write(request("POST", "/api/files", auth(tok) + "Content-Length: 900\r\n") + std::string(300, 'x')));
    // The upload is under way: its temporary file exists and its allowance is held.
    EXPECT_TRUE(eventually([&] { return anyTemporary() && svc_->AddressBytes("127.0.0.1") == kMaxBytes; }));
  }  // the client goes away without finishing
  // Polled, because the server notices the closed connection in its own time and no reply marks
  // the moment.
  EXPECT_TRUE(eventually([&] { return !anyTemporary() && svc_->AddressBytes("127.0.0.1") == 0; }));
  EXPECT_EQ(entries(), std::vector<std::string>{});
  // The same token still works, so the aborted upload does not block the user's next one.
  EXPECT_EQ(uploadRaw(tok, "after").status, 201);
}

}  // namespace
}  // namespace vorlane::files
