/*
 * Checks small pieces of the assembly without building a whole server: the error-line limiter, the
 * connection limit per address, listen addresses, the info page and the routes. Tables pair inputs
 * with expected results, and a failure message names the input. Time is a local variable and
 * requests run on a local io_context on the test's own thread, so real sockets appear only in the
 * listener test, on loopback.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "app/errorlog.hpp"
#include "app/listen.hpp"
#include "app/routes.hpp"
#include "log/capture.hpp"

namespace vorlane::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The port is not part of the key, so reconnecting from another port does not earn a fresh
// allowance. IPv6 is cut to its /64, and an IPv4-mapped address becomes plain IPv4. What follows "
// from " need not be an address: other text is its own key.
TEST(HTTPLogKey, ClientAddressWhenTheLineNamesOneElseTheWholeLine) {
  const struct {
    std::string line, key;
  } cases[] = {
      {"tls handshake error from 203.0.113.5:41000: EOF", "203.0.113.5"},
      {"connection error from [2001:db8:1:2:3:4:5:6]:443: reset", "2001:db8:1:2::/64"},
      {"handler error from [::ffff:198.51.100.7]:5000: boom", "198.51.100.7"},
      {"tls handshake error from 203.0.113.5:41000", "203.0.113.5"},  // no ": " after it
      {"accept error: too many open files; retrying in 5ms", "accept error: too many open files; retrying in 5ms"},
      {"error from not-an-address: x", "not-an-address"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpLogKey(c.line), c.key) << c.line;
}

TEST(HTTPErrorLog, OneLinePerClientPerMinuteAndABurstAtInfoTheRestAtDebugWithACount) {
  log::Capture out;
  auto now = loglimit::Clock::time_point{1000h};
  // The lambda holds the variable by reference, so adding to it moves the limiter's clock without
  // sleeping.
  HTTPErrorLog errors(out.logger(), [&] { return now; });

  errors("  tls handshake error from 203.0.113.5:41000: EOF\n");
  errors("tls handshake error from 203.0.113.5:41001: EOF");  // same client, other port
  std::string t = out.text();
  EXPECT_NE(t.find("level=INFO msg=\"https connection error\" detail=\"tls handshake error from 203.0.113.5:41000: "
                   "EOF\"\n"),
            std::string::npos)
      << "trimmed: " << t;
  EXPECT_NE(t.find("level=DEBUG msg=\"https connection error\" detail=\"tls handshake error from 203.0.113.5:41001: "
                   "EOF\""),
            std::string::npos)
      << t;
  // Twenty lines per minute over all clients; beyond that, counted and demoted.
  for (int i = 1; i <= 21; ++i) errors("tls handshake error from 198.51.100." + std::to_string(i) + ":5: EOF");
  // The first client already used one of the 20 places, so 19 of the 21 new addresses get INFO and
  // two fall to DEBUG; the first client's repeat is the third DEBUG line.
  EXPECT_EQ(out.count("level=INFO msg=\"https connection error\""), 20) << out.text();
  EXPECT_EQ(out.count("level=DEBUG msg=\"https connection error\""), 3) << out.text();

  // Passes both the 60s per client and the 60s window, so the same client is back at INFO.
  now += 61s;
  errors("tls handshake error from 203.0.113.5:41002: EOF");
  t = out.text();
  // The count is 2, not 3: it covers the two lines over the shared burst, not the client's own
  // repeat.
  EXPECT_NE(t.find("level=INFO msg=\"more https connection errors were logged at debug level only (rate limit)\" "
                   "count=2 window=1m0s"),
            std::string::npos)
      << t;
  EXPECT_EQ(out.count("level=INFO msg=\"https connection error\""), 21) << t;
}

// The result is the larger of 64 and eight times the input: 8 still gives 64, 9 is the first
// tabled value above the floor with 72, and 0 gets the floor too.
TEST(TCPConnsPerAddr, EightPerSignallingConnectionButAtLeast64) {
  const std::pair<int64_t, int> cases[] = {{1, 64}, {4, 64}, {8, 64}, {9, 72}, {20, 160}, {0, 64}};
  for (auto [in, want] : cases) EXPECT_EQ(tcpConnsPerAddr(in), want) << in;
}

TEST(ListenEndpoint, Forms) {
  const struct {
    std::string listen, want;  // want "" = an error
  } cases[] = {
      {":9987", "[::]:9987"},
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"[::1]:8443", "[::1]:8443"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"localhost:9987", "127.0.0.1:9987"},
      {"example.com:9987", ""},
      {"9987", ""},
      {":", ""},
      {":abc", ""},
      {":70000", ""},
      {"127.0.0.1:-1", ""},
  };
  for (const auto& c : cases) {
    auto ep = listenEndpoint(c.listen);
    if (c.want.empty()) {
      EXPECT_FALSE(ep) << c.listen;
      continue;
    }
    // ASSERT stops the test here, because the lines below dereference ep.
    ASSERT_TRUE(ep) << c.listen << ": " << ep.error().text();
    // Asio prints an IPv6 address without brackets; they are added to set the address apart from
    // the port.
    const std::string got = ep->address().is_v6() ? "[" + ep->address().to_string() + "]:" + std::to_string(ep->port())
                                                  : ep->address().to_string() + ":" + std::to_string(ep->port());
    EXPECT_EQ(got, c.want) << c.listen;
  }
}

TEST(ListenTCP, BoundToTheAskedAddressAndRefusedWhenTaken) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, so the test cannot clash with one already in use.
  auto first = listenTCP(ioc.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  const auto port = first->local_endpoint().port();
  EXPECT_NE(port, 0);
  // The first listener is still open here, which is what makes this bind fail.
  auto second = listenTCP(ioc.get_executor(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("bind: ")) << second.error().text();
}

TEST(InfoPage, ExactTextWithAndWithoutServerPassword) {
  InfoFacts f{"My Server", false, 3, 64, 9987, 9988};
  EXPECT_EQ(infoPageText(f, "chat.example.org:9987", "ab12"),
            "My Server\n\nvorlane-server 0.2.0\nUsers online: 3/64\n"
            "Connect with the vorlane desktop client to chat.example.org:9987 (TCP 9987, UDP 9988).\n"
            "Certificate SHA-256: ab12\n");
  // With a password set, the page drops the "Users online" line and keeps the rest.
  f.hasPassword = true;
  EXPECT_EQ(infoPageText(f, "h", "ab12"),
            "My Server\n\nvorlane-server 0.2.0\n"
            "Connect with the vorlane desktop client to h (TCP 9987, UDP 9988).\nCertificate SHA-256: ab12\n");
}

// The text is captured by value because the handler outlives this call. The coroutine reads it
// from the closure, so the handler must live until the coroutine ends.
httpd::Handler answering(std::string text) {
  return [text](httpd::Request&) -> asio::awaitable<httpd::Response> { co_return httpd::Response::text(200, text); };
}

// The stubs for /ws and /api/files answer GET and POST alike, whereas / and /healthz refuse POST
// with 405. Paths below /api/files/ match, but /api/filesx does not.
TEST(Routes, FourRoutesExactPathsAndMethodRules) {
  RouteHandlers h;
  h.ws = answering("ws");
  h.files = answering("files");
  h.facts = [] { return InfoFacts{"S", false, 1, 8, 1, 2}; };
  h.fingerprint = [](const httpd::Connection&) { return std::string("fp"); };
  auto router = newMux(h);
  ASSERT_TRUE(router) << router.error().text();

  const struct {
    std::string method, target;
    int status;
    std::string body;  // "" = not checked
  } cases[] = {
      {"GET", "/ws", 200, "ws"},
      {"POST", "/ws", 200, "ws"},
      {"GET", "/ws/", 404, ""},
      {"GET", "/api/files", 200, "files"},
      {"POST", "/api/files", 200, "files"},
      {"GET", "/api/files/0123", 200, "files"},
      {"GET", "/healthz", 200, "ok\n"},
      {"HEAD", "/healthz", 200, ""},
      {"POST", "/healthz", 405, ""},
      {"GET", "/", 200,
       "S\n\nvorlane-server 0.2.0\nUsers online: 1/8\nConnect with the vorlane desktop client to host.test (TCP 1, "
       "UDP 2).\nCertificate SHA-256: fp\n"},
      {"HEAD", "/", 200, ""},
      {"POST", "/", 405, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/api/filesx", 404, ""},
  };
  asio::io_context ioc;
  for (const auto& c : cases) {
    httpd::Headers headers;
    headers.set("Host", "host.test");
    auto req = std::make_shared<httpd::Request>(httpd::Request::make(c.method, c.target, headers));
    // The handler takes the request by reference; the captured shared_ptr and router copy keep
    // both alive while the coroutine runs.
    auto fut = asio::co_spawn(
        ioc, [r = *router, req]() -> asio::awaitable<httpd::Response> { co_return co_await r(*req); },
        asio::use_future);
    // Must come before fut.get(): no other thread runs this context, so waiting first would block
    // forever.
    ioc.run();
    // A context that ran out of work stays stopped; without this the next case's run would return
    // at once.
    ioc.restart();
    const httpd::Response resp = fut.get();
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(resp.body, c.body) << c.method << " " << c.target;
    }
    // HEAD is included: its body goes unchecked, but it must carry the same headers as GET.
    if (c.target == "/" && c.status == 200) {
      EXPECT_EQ(resp.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.headers.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
    }
    if (c.target == "/healthz" && c.status == 200) {
      EXPECT_EQ(resp.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.headers.get("Cache-Control"), "no-store");
    }
  }
}

}  // namespace
}  // namespace vorlane::app
