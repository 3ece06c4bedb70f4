// Routing and request-body rules, without a network: requests made in memory.
#include "httpd/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vorlane::httpd {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end on a private io_context. run() returns once no work is left, so
// the future is ready by then; get() hands back the result or rethrows what the coroutine threw.
template <typename T>
T runAwaitable(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// The coroutine reads the name from the lambda's capture, not from its own frame, so the stored
// handler must outlive the call.
Handler named(std::string name) {
  return [name](Request&) -> asio::awaitable<Response> { co_return Response::text(200, name); };
}

// The routes the server assembly mounts, plus a files subtree of its own.
Router appRoutes() {
  Router r;
  EXPECT_TRUE(r.handle("/ws", named("ws")));
  // Both forms are needed: the subtree below does not match the path without its final slash.
  EXPECT_TRUE(r.handle("/api/files", named("files")));
  EXPECT_TRUE(r.handle("/api/files/", named("files")));
  EXPECT_TRUE(r.handle("GET /healthz", named("health")));
  // With plain "GET /" this would be a subtree holding every path, and "/other" would reach it
  // instead of giving 404.
  EXPECT_TRUE(r.handle("GET /{$}", named("info")));
  return r;
}

TEST(Router, RoutesByMethodAndPath) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;   // handler name, or the error text
    const char* allow;  // expected Allow header on 405
  };
  // The expected error bodies end in a newline that the router's own strings lack. POST to
  // "/healthz" lists HEAD as well, because a GET route also serves HEAD.
  const Case cases[] = {
      {"GET", "/ws", 200, "ws", ""},
      {"POST", "/ws", 200, "ws", ""},
      {"GET", "/ws/", 404, "404 page not found\n", ""},
      {"GET", "/ws?x=1", 200, "ws", ""},
      {"POST", "/api/files", 200, "files", ""},
      {"GET", "/api/files/0123abcd", 200, "files", ""},
      {"GET", "/api/filesX", 404, "404 page not found\n", ""},
      {"GET", "/healthz", 200, "health", ""},
      {"HEAD", "/healthz", 200, "health", ""},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/", 200, "info", ""},
      {"HEAD", "/", 200, "info", ""},
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/other", 404, "404 page not found\n", ""},
      {"GET", "https://example.org/healthz?a", 200, "health", ""},
  };
  Router router = appRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The router takes the request by reference, so it must be a named object that lives until the
    // coroutine ends.
    Request req = Request::make(c.method, c.target);
    Response res = runAwaitable(router(req));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Rows with an empty allow field also check that other answers carry no Allow value.
    EXPECT_EQ(res.headers.get("Allow"), c.allow);
  }
}

TEST(Router, MostSpecificRouteWins) {
  Router r;
  ASSERT_TRUE(r.handle("/a/", named("subtree")));
  ASSERT_TRUE(r.handle("/a/b/", named("deeper")));
  ASSERT_TRUE(r.handle("/a/b/c", named("exact")));
  ASSERT_TRUE(r.handle("POST /a/b/c", named("exact-post")));
  // For "/a/b/c/d" both subtrees match, and "/a/b/" with 5 characters beats "/a/" with 3. For
  // "/a/b/c" the POST route drops out because these requests are GET.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/x", "subtree"}, {"/a/b/x", "deeper"}, {"/a/b/c", "exact"}, {"/a/b/c/d", "deeper"}};
  for (auto [target, want] : cases) {
    Request req = Request::make("GET", target);
    EXPECT_EQ(runAwaitable(r(req)).body, want) << target;
  }
  // Both exact routes match here with equal path lengths, so the one naming a method wins although
  // it was added last.
  Request post = Request::make("POST", "/a/b/c");
  EXPECT_EQ(runAwaitable(r(post)).body, "exact-post");
}

TEST(Router, RefusesBadPatterns) {
  Router r;
  ASSERT_TRUE(r.handle("GET /x", named("x")));
  EXPECT_FALSE(r.handle("GET /x", named("again")));
  EXPECT_FALSE(r.handle("x", named("no slash")));
  EXPECT_FALSE(r.handle("get /y", named("lower-case method")));
  EXPECT_FALSE(r.handle("/files/{id}", named("wildcard")));
  // The pattern is valid, so only the empty handler can cause this refusal.
  EXPECT_FALSE(r.handle("/z", Handler{}));
}

TEST(Request, BodyLimit) {
  auto readAll = [](Request& req, uint64_t limit) { return runAwaitable(req.readWholeBody(limit)); };

  // The limit is inclusive: 100 bytes pass a limit of 100, and 101 are refused.
  Request fits = Request::make("POST", "/", {}, std::string(100, 'a'));
  auto body = readAll(fits, 100);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 100u);

  Request over = Request::make("POST", "/", {}, std::string(101, 'a'));
  auto refused = readAll(over, 100);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrBodyTooLarge));

  // A declared length beyond the limit fails before anything is read.
  Headers declared;
  declared.set("Content-Length", "5000");
  // The actual body has 4 bytes, far below the limit of 1000, so only the declared 5000 can
  // trigger the error.
  Request big = Request::make("POST", "/", declared, "tiny");
  big.setBodyLimit(1000);
  char buf[16];
  auto first = runAwaitable(big.readBody(buf));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrBodyTooLarge));
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.set("Content-Type", "text/plain");
  // With two values under one name, get returns the one added first.
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie").size(), 2u);
  // Replaces both earlier cookies, whatever case their names were added in, leaving a single
  // value.
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.values("set-cookie"), std::vector<std::string_view>{"c=3"});
  h.remove("content-type");
  EXPECT_FALSE(h.has("Content-Type"));
}

}  // namespace
}  // namespace vorlane::httpd
