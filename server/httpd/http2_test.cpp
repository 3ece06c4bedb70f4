// HTTP/2 on the server over real loopback TLS: the same routes answer the same
// as over HTTP/1.1, bodies stream both ways under flow control, the limits and
// time-outs hold per stream, misbehaving clients (resets, endless header
// blocks, control frame floods) lose their connection without costing the
// server unbounded work, and shutdown says GOAWAY and finishes what it took.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "httpd/router.hpp"
#include "httpd/server.hpp"
#include "httpd/test_h2.hpp"
#include "httpd/test_server.hpp"
#include "httpd/test_tls.hpp"

namespace vorlane::httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::H2Client;
using test::RawH2;
using test::TlsClient;
using test::eventually;
using test::pattern;
using test::sleepFor;
namespace frames = test::frames;

// The server with the provider's protocol choice: "h2" first, then "http/1.1".
class Http2Test : public test::ServerTest {
 protected:
  // Registers the protocol choice on the server's TLS context in SetUp, so it is in place before a
  // test calls start().
  void SetUp() override {
    test::ServerTest::SetUp();
    SSL_CTX_set_alpn_select_cb(
        cert_.serverContext,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) {
          // Each name is preceded by its length byte, in order of preference. The array must be
          // static: the pointer handed back through `out` refers into it and is read after the
          // callback has returned.
          static const unsigned char ours[] = "\x02h2\x08http/1.1";
          unsigned char* chosen = nullptr;
          // `sizeof ours - 1` leaves out the literal's closing NUL, which would otherwise count as
          // an empty protocol name. The server's list goes first, so its order decides when the
          // client offers both.
          if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
            // Without this check a client with no protocol in common would go on, since
            // SSL_select_next_proto fills in a fallback even when nothing matches.
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          }
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }

  // Hides the base version, so options built here also count connections through the hook. A test
  // that assembles its own options should begin with this one.
  Options baseOptions() {
    Options o = test::ServerTest::baseOptions();
    o.connectionHook = [this](Connection&, ConnectionEvent e) {
      if (e == ConnectionEvent::opened) ++opened_;
      if (e == ConnectionEvent::closed) ++closed_;
    };
    return o;
  }
  using test::ServerTest::start;
  // The using-declaration above is needed because this overload would otherwise hide the base's
  // start(Options).
  void start() { start(baseOptions()); }

  std::string errorText() {
    std::string all;
    for (const auto& l : errorLines()) all += l + "\n";
    return all;
  }

  // Atomic because tests poll them while the server's hook may be changing them.
  std::atomic<int> opened_{0}, closed_{0};
};

// Echoes what the handler saw of the request, so that both protocols can be
// compared field by field.
Handler describe() {
  // A failed body read is put in the text rather than turned into an error status, so a difference
  // between the protocols shows up in the body comparison. The remote address is included too, so
  // it has to read the same for two separate connections.
  return [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await req.readWholeBody(1 << 20);
    Response r = Response::text(200, fmt::format("{} {} path={} query={} host={} type={} body={} conn={}\n",
                                                 req.method(), req.target(), req.path(), req.query(),
                                                 req.header("Host"), req.header("Content-Type"),
                                                 body ? std::to_string(body->size()) : body.error().text(),
                                                 req.connection().remoteAddress()));
    r.headers.set("X-Custom", "kept");
    // HTTP/2 forbids connection-specific fields, so this one must be missing from the h2 reply.
    r.headers.set("Connection", "dropped over h2");
    co_return r;
  };
}

TEST_F(Http2Test, RoutesAnswerAsOverHttp1) {
  route("/describe/", describe());
  route("GET /only-get", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "get\n"); });
  route("GET /empty", [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.status = 204;
    co_return r;
  });
  start();

  H2Client h2(port_);
  ASSERT_TRUE(h2.connected());
  TlsClient h1(port_, "http/1.1");
  ASSERT_EQ(h1.protocol(), "http/1.1");

  struct Case {
    std::string method, target, body;
    int status;
  };
  // The HEAD case relies on the GET route answering it, and the POST to the same path on the 405
  // that brings an Allow field. The 70000-byte upload is larger than HTTP/2's initial window of
  // 65535 bytes, so it needs at least one window grant.
  const std::vector<Case> cases = {
      {"GET", "/describe/a?x=1", "", 200},
      {"POST", "/describe/upload", std::string(70000, 'u'), 200},
      {"HEAD", "/only-get", "", 200},
      {"POST", "/only-get", "", 405},
      {"GET", "/nowhere", "", 404},
      {"GET", "/empty", "", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::optional<std::string> body;
    // The same authority as the Host line below, since describe() prints the host and the bodies
    // are compared whole.
    test::Fields fields = {{":authority", "files.example:8443"}};
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: files.example:8443\r\n";
    if (!c.body.empty()) {
      body = c.body;
      // Blanks around a value are dropped by both protocols.
      fields.emplace_back("content-type", "  application/octet-stream ");
      fields.emplace_back("content-length", std::to_string(c.body.size()));
      raw += "Content-Type:   application/octet-stream \r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n";
    }
    raw += "\r\n" + c.body;
    auto a = h2.request(c.method, c.target, fields, body);
    ASSERT_TRUE(h1.write(raw));
    // Over HTTP/1.1 the replies share one connection, so each must be read to its end before the
    // next case. The reader has to be told about HEAD, whose reply may give a length with no body
    // after it.
    auto b = h1.readReply(c.method == "HEAD");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->status, b->status);
    EXPECT_EQ(a->body, b->body);
    for (const char* name : {"content-type", "content-length", "allow", "x-custom", "x-content-type-options"}) {
      EXPECT_EQ(a->header(name), b->header(name)) << name;
    }
    EXPECT_EQ(a->header("connection"), "");
  }
  // One connection per protocol: all six cases must have gone through the same two, and a client
  // that had to reconnect would raise the count.
  EXPECT_TRUE(eventually([&] { return opened_ == 2; }));
}

TEST_F(Http2Test, BodiesStreamBothWaysUnderFlowControl) {
  // More than the stream and connection windows in both directions, on several
  // streams at once.
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  route("POST /sum", [](Request& req) -> asio::awaitable<Response> {
    // The factor 31 makes the sum depend on order: "ab" gives 97*31+98 = 3105, "ba" gives 3135, so
    // swapped chunks are noticed. Overflow wraps modulo 2^64, which is well defined for unsigned
    // types.
    uint64_t sum = 0, size = 0;
    char buf[5000];
    for (;;) {
      auto n = co_await req.readBody(buf);
      if (!n) co_return Response::error(400, n.error().text());
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
      size += *n;
    }
    co_return Response::text(200, fmt::format("{} {}\n", size, sum));
  });
  char name[] = "/tmp/vorlane-h2-XXXXXX";
  // The name is unlinked right after creation, so the file lives only as long as its descriptors
  // and nothing stays behind if an assertion ends the test early.
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  route("GET /file", [fd](Request&) -> asio::awaitable<Response> {
    Response r;
    r.status = 206;
    // Offset 1000 and a length of 2 MiB, so the reply holds bytes 1000 up to but not including
    // 2098152. The response gets a duplicate descriptor, which keeps `fd` valid for the test.
    r.file.emplace(::dup(fd), 1000, 2 * 1024 * 1024);
    co_return r;
  });
  start();

  uint64_t expected = 0;
  // Must stay the same arithmetic as in the handler, with the cast to unsigned char, as plain char
  // may be signed.
  for (char c : big) expected = expected * 31 + static_cast<unsigned char>(c);
  H2Client h2(port_);
  std::vector<int32_t> ids;
  // All four streams are submitted before the first wait, so uploads and download share the
  // connection window.
  for (int i = 0; i < 3; ++i) ids.push_back(h2.submit("POST", "/sum", {}, big));
  const int32_t file = h2.submit("GET", "/file");
  for (int32_t id : ids) {
    auto r = h2.wait(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, fmt::format("{} {}\n", big.size(), expected));
  }
  auto f = h2.wait(file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 206);
  EXPECT_EQ(f->header("content-length"), std::to_string(2 * 1024 * 1024));
  EXPECT_TRUE(f->body == big.substr(1000, 2 * 1024 * 1024));
  ::close(fd);
}

TEST_F(Http2Test, LimitsAndTimeOutsHoldPerStream) {
  std::atomic<int> bodyReads{0};
  route("POST /limited", [&](Request& req) -> asio::awaitable<Response> {
    req.setBodyLimit(1000);
    // Answers before any readBody call, which is why the test can expect bodyReads to be
    // unchanged.
    if (auto declared = req.contentLength(); declared && *declared > 1000) co_return Response::error(413, "file too large");
    char buf[512];
    for (;;) {
      // Counted before the read, so an attempt that fails counts as well.
      ++bodyReads;
      auto n = co_await req.readBody(buf);
      if (!n) co_return Response::error(n.error().is(ErrBodyTooLarge) ? 413 : 408, n.error().text());
      if (*n == 0) co_return Response::text(200, "fine\n");
    }
  });
  route("POST /slow", [](Request& req) -> asio::awaitable<Response> {
    req.setReadTimeout(200ms);
    auto body = co_await req.readWholeBody(1 << 20);
    co_return body ? Response::text(200, "whole\n") : Response::error(408, body.error().text());
  });
  route("GET /ok", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok\n"); });
  start();
  H2Client h2(port_);

  // A header list beyond the limit: 431 on that stream, the connection goes on.
  test::Fields many;
  // 20 values of 4000 bytes make 80000 bytes, which must stay above the maxHeaderBytes in force.
  for (int i = 0; i < 20; ++i) many.emplace_back("x-big-" + std::to_string(i), std::string(4000, 'h'));
  auto large = h2.request("GET", "/ok", many);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 431);

  // A declared body beyond the limit is refused before it is read, and the rest
  // of the stream is reset so that the client stops sending.
  const int before = bodyReads;
  // 20000000 bytes is more than the 16 MiB (16777216) the server will drop, so a reset must
  // follow. waitClosed is used because that reset can come after the complete response.
  auto declared = h2.waitClosed(h2.submit("POST", "/limited", {{"content-length", "20000000"}}, std::string(20000000, 'x')));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, "file too large\n");
  EXPECT_EQ(bodyReads, before);
  EXPECT_TRUE(declared->reset) << "the rest of the upload is cancelled beyond what is worth dropping";
  EXPECT_EQ(declared->resetCode, 0u) << "NO_ERROR: the answer is complete";
  // A smaller rest is taken in and dropped: the stream ends without a reset.
  auto small = h2.waitClosed(h2.submit("POST", "/limited", {{"content-length", "200000"}}, std::string(200000, 'x')));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 413);
  EXPECT_FALSE(small->reset);

  // An undeclared body that grows beyond it fails the read that crosses it.
  auto grown = h2.request("POST", "/limited", {}, std::string(300000, 'y'));
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, 413);
  EXPECT_EQ(grown->body, std::string(ErrBodyTooLarge.text) + "\n");

  // A body that does not come within the handler's read time-out.
  const int32_t stalled = h2.open("POST", "/slow", {{"content-length", "10"}});
  auto slow = h2.wait(stalled);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 408);
  EXPECT_EQ(slow->body, "httpd: read body: i/o timeout\n");

  // Sent on the same connection, to show that the refusals above ended only their own streams.
  auto ok = h2.request("GET", "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(Http2Test, IdleConnectionsEndWithGoaway) {
  route("GET /ok", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok\n"); });
  Options o = baseOptions();
  o.idleTimeout = 300ms;
  o.headerReadTimeout = 300ms;
  start(std::move(o));
  H2Client h2(port_);
  // A request is served first, so the time-out is tested on a connection that has been used and
  // gone quiet, not on one that never sent anything.
  ASSERT_TRUE(h2.request("GET", "/ok"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h2.waitClosed());
  EXPECT_TRUE(h2.goawayReceived());
  EXPECT_EQ(h2.goawayCode(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(eventually([&] { return closed_ == 1; }));
}

TEST_F(Http2Test, FloodsCostTheirConnectionOnly) {
  std::atomic<int> started{0};
  route("GET /wait", [&](Request&) -> asio::awaitable<Response> {
    ++started;
    // Keeps the handlers running long after their streams were reset, so each goes on holding its
    // place while the flood arrives.
    co_await sleepFor(1500ms);
    co_return Response::text(200, "waited\n");
  });
  route("GET /ok", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok\n"); });
  start();

  struct Flood {
    const char* name;
    std::string bytes;
    // Zero stands for "any code except NO_ERROR"; other values must match exactly.
    uint32_t goaway;  // the error code the server must send
  };
  std::string resets, continuation, pings, settings;
  // Rapid reset: requests cancelled as soon as they are sent.
  for (uint32_t id = 1; id < 2000; id += 2) {
    resets += frames::frame(frames::HEADERS, frames::END_HEADERS | frames::END_STREAM, id, frames::getBlock("/wait")) +
              frames::rstStream(id, 8);
  }
  // A header block that never ends.
  continuation = frames::frame(frames::HEADERS, frames::END_STREAM, 1, frames::getBlock("/ok"));
  for (int i = 0; i < 30; ++i) continuation += frames::frame(frames::CONTINUATION, 0, 1, frames::literal("x-pad", std::string(1000, 'c')));
  // Without the ACK flag every PING and SETTINGS frame asks for an answer. The eight bytes are the
  // payload size PING requires, and 11 in the table below is ENHANCE_YOUR_CALM.
  for (int i = 0; i < 2000; ++i) pings += frames::frame(frames::PING, 0, 0, std::string(8, 'p'));
  for (int i = 0; i < 2000; ++i) settings += frames::frame(frames::SETTINGS, 0, 0, "");
  const std::vector<Flood> floods = {
      {"rapid reset", resets, 0},  // the library says why: any code but NO_ERROR
      {"continuation", continuation, 0},
      {"ping", pings, 11},
      {"settings", settings, 11},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    started = 0;
    RawH2 raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.send(f.bytes);
    // Meanwhile another client is served at once.
    TlsClient other(port_, "http/1.1");
    auto reply = other.request("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto seen = raw.drain();
    EXPECT_TRUE(seen.closed);
    ASSERT_TRUE(seen.goaway.has_value());
    if (f.goaway != 0) {
      EXPECT_EQ(*seen.goaway, f.goaway);
    } else {
      EXPECT_NE(*seen.goaway, 0u);
    }
    // Handlers of reset streams never outnumber the streams a client may open.
    EXPECT_LE(started.load(), 100);
  }
  EXPECT_NE(errorText().find("http2 error from 127.0.0.1:"), std::string::npos) << errorText();
}

TEST_F(Http2Test, ShutdownSendsGoawayAndFinishesTheStreamsItTook) {
  std::promise<void> entered;
  std::atomic<bool> once{false};
  route("GET /slow", [&](Request&) -> asio::awaitable<Response> {
    // Setting a promise twice throws, so only the first call to the handler may do it.
    if (!once.exchange(true)) entered.set_value();
    co_await sleepFor(500ms);
    co_return Response::text(200, "finished\n");
  });
  start();
  H2Client h2(port_);
  const int32_t id = h2.submit("GET", "/slow");
  // wait() blocks, so it runs on another thread while this one starts the shutdown.
  auto r = std::async(std::launch::async, [&] { return h2.wait(id); });
  // Shutdown must not begin before the handler is running, or the stream might not be among those
  // already taken.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  auto shutdown = asio::co_spawn(io_, server_->Shutdown(5s), asio::use_future);
  // Once this returns, the other thread has finished with `h2`, and the GOAWAY state can be read
  // here. The handler's 500 ms fit well within the 5 s given to Shutdown, which should therefore
  // succeed.
  auto reply = r.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "finished\n");
  EXPECT_TRUE(h2.goawayReceived());
  EXPECT_EQ(h2.goawayCode(), 0u);
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_TRUE(h2.waitClosed());
}

}  // namespace
}  // namespace vorlane::httpd
