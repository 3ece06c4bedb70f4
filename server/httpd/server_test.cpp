// The server over real loopback TLS, driven by a hand-written client so that the
// tests see every byte: routing, keep-alive, limits, streaming bodies, WebSocket
// frames and close codes, handed-in connections, time-outs and shutdown.
#include "httpd/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpd/router.hpp"
#include "httpd/test_server.hpp"
#include "httpd/test_tls.hpp"

namespace vorlane::httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::Frame;
using test::HttpReply;
using test::TlsClient;
using test::ServerTest;
using test::eventually;
using test::pattern;
using test::sleepFor;
using test::useTuple;

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

Handler echoConnectionId() {
  return [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(req.connection().id()));
  };
}

TEST_F(ServerTest, RoutesAndKeepsConnectionsAlive) {
  route("GET /hello", [](Request& req) -> asio::awaitable<Response> {
    Response r = Response::text(200, "hello " + std::string(req.query()));
    r.headers.set("Cache-Control", "no-store");
    co_return r;
  });
  route("GET /id", echoConnectionId());
  start();

  TlsClient c(port_);
  ASSERT_TRUE(c.connected());
  auto first = c.request(get("/hello?x=1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello x=1");
  EXPECT_EQ(first->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first->header("cache-control"), "no-store");
  EXPECT_NE(first->header("connection"), "close");

  // Further requests, including refused ones, use the same connection.
  auto id1 = c.request(get("/id"));
  auto missing = c.request(get("/nope"));
  auto wrongMethod = c.request("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto head = c.write("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n") ? c.readReply(true) : std::nullopt;
  auto id2 = c.request(get("/id"));
  ASSERT_TRUE(id1 && missing && wrongMethod && head && id2);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(wrongMethod->status, 405);
  EXPECT_EQ(wrongMethod->header("allow"), "GET, HEAD");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "6");  // "hello " without a query
  EXPECT_EQ(id1->body, id2->body);

  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.write(get("/hello?a") + get("/hello?b")));
  auto a = c.readReply();
  auto b = c.readReply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello a");
  EXPECT_EQ(b->body, "hello b");

  // "Connection: close" is honoured.
  auto last = c.request(get("/hello", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, SendsFileBodies) {
  const std::string content = pattern(300000);
  char path[] = "/tmp/httpd-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  const std::string file = path;
  // Serves bytes [offset, offset+length) of the file; the query gives both.
  route("GET /file", [file](Request& req) -> asio::awaitable<Response> {
    uint64_t offset = 0, length = 0;
    std::sscanf(req.query().c_str(), "%lu,%lu", &offset, &length);
    Response r;
    r.headers.set("Content-Type", "application/octet-stream");
    r.file.emplace(::open(file.c_str(), O_RDONLY), offset, length);
    co_return r;
  });
  start();

  TlsClient c(port_);
  auto part = c.request(get("/file?1000,200000"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 200);
  EXPECT_EQ(part->body, content.substr(1000, 200000));
  ASSERT_TRUE(c.write("HEAD /file?0,300000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.readReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "300000");
  auto whole = c.request(get("/file?0,300000"));  // still the same connection
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, content);

  // A file shorter than announced cannot keep its promise: the connection ends
  // after the bytes there are.
  ASSERT_TRUE(c.write(get("/file?299000,5000")));
  std::string received;
  for (std::string chunk = c.readSome(); !chunk.empty(); chunk = c.readSome()) received += chunk;
  EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(received, ::testing::EndsWith(content.substr(299000)));
  ::unlink(path);
}

TEST_F(ServerTest, WriteTimeOutsCloseStalledClients) {
  route("GET /big", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, std::string(64 << 20, 'x'));
  });
  std::promise<std::string> wsResult;
  route("/ws", [&](Request& req) -> asio::awaitable<Response> {
    auto ws = co_await req.acceptWebSocket(WebSocketOptions{.writeTimeout = 300ms});
    if (!ws) co_return Response{};
    const std::string message(64 * 1024, 'y');
    for (;;) {
      auto written = co_await (*ws)->write(message);
      if (!written) {
        wsResult.set_value(written.error().text());
        break;
      }
    }
    co_return Response{};
  });
  Options o = baseOptions();
  o.writeTimeout = 300ms;
  start(std::move(o));

  // Neither client reads what it asked for.
  TlsClient http(port_);
  ASSERT_TRUE(http.write(get("/big")));
  TlsClient socket(port_);
  ASSERT_TRUE(socket.upgrade("/ws"));
  auto result = wsResult.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "websocket: closed");
  EXPECT_TRUE(eventually([&] { return server_->ActiveConnections() == 0; }));
}

// The time-out is per write: a client that reads keeps its connection however
// long the writes go on, with pauses shorter or longer than the time-out.
TEST_F(ServerTest, WriteTimeOutsSpareClientsThatRead) {
  constexpr int kMessages = 10;
  std::promise<std::string> wsResult;
  route("/ws", [&](Request& req) -> asio::awaitable<Response> {
    auto ws = co_await req.acceptWebSocket(WebSocketOptions{.writeTimeout = 100ms});
    if (!ws) co_return Response{};
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::string result = "ok";
    for (int i = 0; i < kMessages && result == "ok"; ++i) {
      if (auto written = co_await (*ws)->write("m" + std::to_string(i)); !written) result = written.error().text();
      // Some pauses end before the last write's time-out would have run out,
      // some after: neither is a write that took too long.
      pause.expires_after(i % 2 == 0 ? 60ms : 150ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    wsResult.set_value(result);
    co_return Response{};
  });
  start();

  TlsClient socket(port_);
  ASSERT_TRUE(socket.upgrade("/ws"));
  for (int i = 0; i < kMessages; ++i) {
    auto frame = socket.readFrame();
    ASSERT_TRUE(frame) << "message " << i;
    EXPECT_EQ(frame->payload, "m" + std::to_string(i));
  }
  auto result = wsResult.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "ok");
}

TEST_F(ServerTest, RefusesOversizedAndMalformedRequests) {
  route("GET /x", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "x"); });
  start();

  struct Case {
    std::string name;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"header just below 64 KiB", get("/x", "X-Fill: " + std::string(60000, 'a') + "\r\n"), 200},
      {"header over 64 KiB", get("/x", "X-Fill: " + std::string(70000, 'a') + "\r\n"), 431},
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad header line", "GET /x HTTP/1.1\r\nno colon here\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(port_);
    ASSERT_TRUE(client.connected());
    auto reply = client.request(c.raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

// Reads the body in small pieces, as an upload handler streaming to disk does.
Handler streamingCounter(uint64_t limit) {
  return [limit](Request& req) -> asio::awaitable<Response> {
    req.setBodyLimit(limit);
    uint64_t total = 0;
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    char buf[4096];
    for (;;) {
      auto n = co_await req.readBody(buf);
      if (!n) {
        if (n.error().is(ErrBodyTooLarge)) co_return Response::error(413, "file too large");
        co_return Response::error(400, n.error().text());
      }
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
      total += *n;
    }
    co_return Response::text(201, fmt::format("{} {:x}", total, hash));
  };
}

std::string fnv(const std::string& s) {
  uint64_t hash = 1469598103934665603ull;
  for (char c : s) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return fmt::format("{} {:x}", s.size(), hash);
}

std::string chunked(const std::string& body) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += 100000) {
    std::string part = body.substr(i, 100000);
    out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(ServerTest, StreamsRequestBodies) {
  route("POST /upload", streamingCounter(8 << 20));
  start();
  const std::string body = pattern(6 << 20);  // 6 MiB

  TlsClient c(port_);
  ASSERT_TRUE(c.connected());
  // Declared length.
  auto fixed = c.request(fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                     body.size()) + body);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->status, 201);
  EXPECT_EQ(fixed->body, fnv(body));

  // Chunked transfer coding, on the same connection.
  auto chunks = c.request("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          chunked(body));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->status, 201);
  EXPECT_EQ(chunks->body, fnv(body));

  // A client that asks first gets "100 Continue" once the handler reads.
  ASSERT_TRUE(c.write(fmt::format(
      "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
      body.size())));
  auto goOn = c.readReply();
  ASSERT_TRUE(goOn);
  EXPECT_EQ(goOn->status, 100);
  auto expected = c.request(body);
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->status, 201);
  EXPECT_EQ(expected->body, fnv(body));
}

TEST_F(ServerTest, BodyLimitEndsTheRequest) {
  route("POST /upload", streamingCounter(1 << 20));
  route("GET /ok", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
  start();
  const std::string body = pattern(2 << 20);

  struct Case {
    std::string name;
    std::string raw;
  };
  const Case cases[] = {
      {"declared too long", fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                        body.size()) + body},
      {"chunked too long",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(port_);
    ASSERT_TRUE(client.connected());
    // The whole body goes out first: the server must still answer, not reset.
    ASSERT_TRUE(client.write(c.raw));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, "file too large\n");
    EXPECT_EQ(reply->header("connection"), "close");
  }

  // A small unread body is skipped and the connection stays usable.
  TlsClient client(port_);
  auto skipped = client.request("GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  auto after = client.request(get("/ok"));
  ASSERT_TRUE(skipped && after);
  EXPECT_EQ(after->status, 200);
}

// A client that announced a body and waits for the answer before sending it (no
// "Expect: 100-continue"): a handler that refuses without reading it is answered
// at once, not after the read time-out, and the connection is closed.
TEST_F(ServerTest, UnreadBodiesDoNotHoldBackTheAnswer) {
  for (const int status : {200, 401, 413, 429})
    route(fmt::format("POST /status/{}", status), [status](Request&) -> asio::awaitable<Response> {
      co_return Response::error(status, "refused");
    });
  Options o = baseOptions();
  o.readTimeout = std::chrono::hours(1);  // far beyond what the client waits
  start(std::move(o));

  struct Case {
    int status;
    uint64_t declared;
  };
  const Case cases[] = {{401, 100}, {413, 1 << 30}, {429, 5000}, {200, 10 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TlsClient client(port_);
    ASSERT_TRUE(client.write(fmt::format("POST /status/{} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                         c.status, c.declared)));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << "no answer while the body was not sent";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

// A client that vanishes halfway through a request body: the handler's read
// fails, and the server must then close its side at once rather than keep a
// connection whose peer is gone until some time-out or a shutdown deadline.
TEST_F(ServerTest, ClientGoneMidBodyIsClosedAtOnce) {
  struct Seen {
    std::atomic<uint64_t> got{0};
    std::atomic<int> failures{0};
  };
  auto seen = std::make_shared<Seen>();
  route("POST /upload", [seen](Request& req) -> asio::awaitable<Response> {
    char buf[4096];
    for (;;) {
      auto n = co_await req.readBody(buf);
      if (!n) {
        ++seen->failures;
        co_return Response::error(400, "upload interrupted");
      }
      if (*n == 0) co_return Response::text(201, "stored");
      seen->got += *n;
    }
  });
  start();
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 204800\r\n\r\n";
  const std::string half = pattern(102400);

  struct Case {
    std::string name;
    bool closeOutright;  // else half-close, so that the client still sees what the server does
  };
  const Case cases[] = {{"half-closed without the close alert", false}, {"socket closed", true}};
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen->got = 0;
    auto client = std::make_unique<TlsClient>(port_);
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->write(head + half));
    ASSERT_TRUE(eventually([&] { return seen->got == half.size(); }));  // the handler is mid-body
    if (c.closeOutright) {
      client.reset();
    } else {
      client->cutSending();
      EXPECT_TRUE(client->closedByPeer());  // no read time-out: the server closed its side
    }
    EXPECT_TRUE(eventually([&] { return seen->failures == failures + 1; }));
    failures = seen->failures;
    EXPECT_TRUE(eventually([&] { return server_->ActiveConnections() == 0; }));
  }
  // Nothing is left for a shutdown to wait for.
  auto down = run(server_->Shutdown(5000ms));
  EXPECT_TRUE(down) << down.error().text();
}

// Echoes every message with its kind; "close" makes the server close with 4000.
// Records how the peer closed.
struct EchoRecord {
  std::mutex mu;
  std::optional<CloseStatus> peerClose;
  std::string lastError;
  std::promise<void> done;
};

Handler echoSocket(std::shared_ptr<EchoRecord> record, WebSocketOptions options = {}) {
  return [record, options](Request& req) -> asio::awaitable<Response> {
    if (!req.isWebSocketUpgrade()) co_return Response::error(400, "not a websocket request");
    auto ws = co_await req.acceptWebSocket(options);
    if (!ws) co_return Response{};
    for (;;) {
      auto msg = co_await (*ws)->read();
      if (!msg) {
        std::lock_guard lock(record->mu);
        record->peerClose = (*ws)->peerClose();
        record->lastError = msg.error().text();
        break;
      }
      if (msg->data == "close") {
        co_await (*ws)->close(4000, "bye now");
        continue;  // the read then sees the peer's answering close frame
      }
      auto written = co_await (*ws)->write(msg->data, msg->kind);
      if (!written) break;
    }
    record->done.set_value();
    co_return Response{};
  };
}

TEST_F(ServerTest, WebSocketEchoesTextAndBinary) {
  auto record = std::make_shared<EchoRecord>();
  route("/ws", echoSocket(record));
  struct Events {
    std::mutex mu;
    std::vector<ConnectionEvent> list;
  };
  auto events = std::make_shared<Events>();
  Options o = baseOptions();
  o.connectionHook = [events](Connection&, ConnectionEvent e) {
    std::lock_guard lock(events->mu);
    events->list.push_back(e);
  };
  start(std::move(o));

  TlsClient c(port_);
  auto upgraded = c.upgrade("/ws");
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->status, 101);
  EXPECT_EQ(upgraded->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(upgraded->header("sec-websocket-extensions").empty());
  EXPECT_TRUE(upgraded->header("sec-websocket-protocol").empty());

  const std::string big = pattern(100000);
  ASSERT_TRUE(c.sendFrame(1, "héllo"));
  ASSERT_TRUE(c.sendFrame(2, std::string("\x00\x01\xff", 3)));
  ASSERT_TRUE(c.sendFrame(2, big));
  // A fragmented message arrives whole.
  ASSERT_TRUE(c.sendFrame(1, "frag", false));
  ASSERT_TRUE(c.sendFrame(0, "ment", true));
  const std::pair<uint8_t, std::string> want[] = {
      {1, "héllo"}, {2, std::string("\x00\x01\xff", 3)}, {2, big}, {1, "fragment"}};
  for (const auto& [opcode, payload] : want) {
    auto f = c.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, opcode);
    EXPECT_EQ(f->payload, payload);
  }

  // The client closes; the server's read reports the status and reason.
  std::string closePayload = std::string("\x03\xe8", 2) + "done";
  ASSERT_TRUE(c.sendFrame(8, closePayload));
  auto answer = c.readFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->opcode, 8);
  c.finish();
  ASSERT_EQ(record->done.get_future().wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lock(record->mu);
    ASSERT_TRUE(record->peerClose);
    EXPECT_EQ(record->peerClose->code, 1000);
    EXPECT_EQ(record->peerClose->reason, "done");
  }
  EXPECT_TRUE(eventually([&] { return server_->ActiveConnections() == 0; }));
  std::lock_guard lock(events->mu);
  EXPECT_EQ(events->list, (std::vector<ConnectionEvent>{ConnectionEvent::opened, ConnectionEvent::upgraded,
                                                  ConnectionEvent::closed}));
}

TEST_F(ServerTest, WebSocketCloseStatusReachesClient) {
  auto record = std::make_shared<EchoRecord>();
  route("/ws", echoSocket(record));
  start();

  TlsClient c(port_);
  ASSERT_TRUE(c.upgrade("/ws"));
  ASSERT_TRUE(c.sendFrame(1, "close"));
  auto f = c.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->closeCode(), 4000);
  EXPECT_EQ(f->closeReason(), "bye now");
  ASSERT_TRUE(c.sendFrame(8, f->payload.substr(0, 2)));  // answer the close
  c.finish();
  ASSERT_EQ(record->done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, WebSocketMessageLimit) {
  auto record = std::make_shared<EchoRecord>();
  route("/ws", echoSocket(record, WebSocketOptions{.readLimit = 1024}));
  start();

  TlsClient c(port_);
  ASSERT_TRUE(c.upgrade("/ws"));
  ASSERT_TRUE(c.sendFrame(1, std::string(1024, 'a')));  // at the limit: fine
  auto echoed = c.readFrame();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->payload.size(), 1024u);

  ASSERT_TRUE(c.sendFrame(1, std::string(2000, 'a')));
  auto f = c.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->closeCode(), 1009);
  c.finish();
  // The handler's read fails (with the limit, or with what closing the TLS
  // session ran into, depending on what the client sent meanwhile).
  ASSERT_EQ(record->done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(record->mu);
  EXPECT_FALSE(record->peerClose);
  EXPECT_THAT(record->lastError, ::testing::StartsWith("websocket: "));
}

TEST_F(ServerTest, WebSocketPingPong) {
  // The handler reads in one task and pings from another, as the hub does.
  std::promise<std::vector<bool>> pingResults;
  route("/ws", [&](Request& req) -> asio::awaitable<Response> {
    auto ws = co_await req.acceptWebSocket();
    if (!ws) co_return Response{};
    std::shared_ptr<WebSocket> socket = *ws;
    asio::co_spawn(socket->executor(), [socket, &pingResults]() -> asio::awaitable<void> {
      std::vector<bool> results;
      results.push_back(static_cast<bool>(co_await socket->ping(2000ms)));  // answered
      results.push_back(static_cast<bool>(co_await socket->ping(100ms)));   // not answered
      pingResults.set_value(results);
      co_await socket->close(1000, "");
    }, asio::detached);
    for (;;) {
      auto msg = co_await socket->read();
      if (!msg) break;
    }
    co_return Response{};
  });
  start();

  TlsClient c(port_);
  ASSERT_TRUE(c.upgrade("/ws"));
  auto ping = c.readFrame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 9);
  ASSERT_TRUE(c.sendFrame(10, ping->payload));
  // Our own ping is answered by the server; its second ping we leave unanswered.
  ASSERT_TRUE(c.sendFrame(9, "are you there"));
  std::map<uint8_t, std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto f = c.readFrame();
    ASSERT_TRUE(f);
    seen[f->opcode] = f->payload;
  }
  EXPECT_TRUE(seen.contains(9));
  EXPECT_EQ(seen[10], "are you there");
  auto results = pingResults.get_future();
  ASSERT_EQ(results.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(results.get(), (std::vector<bool>{true, false}));
  auto close = c.readFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->closeCode(), 1000);
  ASSERT_TRUE(c.sendFrame(8, close->payload));
  c.finish();
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, ServesHandedInConnectionsWithBytesAlreadyRead) {
  route("GET /id", echoConnectionId());
  start();
  // A second listener plays the port multiplexer: it reads the first bytes of
  // each connection before handing it over.
  tcp::acceptor mux(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t muxPort = mux.local_endpoint().port();
  for (size_t preRead : {size_t(1), size_t(10)}) {
    SCOPED_TRACE(preRead);
    std::thread client([&] {
      TlsClient c(muxPort);
      ASSERT_TRUE(c.connected());
      auto reply = c.request(get("/id"));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
    });
    tcp::socket socket = mux.accept();
    std::string first(preRead, '\0');
    asio::read(socket, asio::buffer(first));
    EXPECT_EQ(first[0], '\x16');  // a TLS handshake record
    // The owner's hold lives exactly as long as the server serves the connection.
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    server_->ServeConnection(std::move(socket), first, std::move(hold));
    client.join();
    EXPECT_TRUE(eventually([&] { return held.expired(); }));
  }
}

TEST_F(ServerTest, ServedFingerprintReachesTheHandler) {
  // A certificate callback in the role of the provider records what it served.
  SSL_CTX_set_cert_cb(cert_.serverContext, [](SSL* ssl, void* arg) -> int {
    Connection* conn = ConnectionOf(ssl);
    if (conn == nullptr) return 0;
    conn->setServedFingerprint(*static_cast<std::string*>(arg));
    return 1;
  }, &cert_.fingerprint);
  route("GET /fp", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, req.connection().servedFingerprint());
  });
  start();

  TlsClient c(port_);
  ASSERT_TRUE(c.connected());
  auto reply = c.request(get("/fp"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, cert_.fingerprint);
  EXPECT_EQ(reply->body, c.peerFingerprint());
}

TEST_F(ServerTest, TimeOutsCloseConnections) {
  route("GET /x", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "x"); });
  route("POST /slow-body", streamingCounter(1 << 20));
  Options o = baseOptions();
  o.headerReadTimeout = 300ms;
  o.readTimeout = 600ms;
  o.idleTimeout = 300ms;
  start(std::move(o));

  // Half a request header, then silence.
  TlsClient partialHeader(port_);
  ASSERT_TRUE(partialHeader.write("GET /x HTTP/1.1\r\nHost:"));
  // A body that stops halfway.
  TlsClient partialBody(port_);
  ASSERT_TRUE(partialBody.write("POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  // A connection kept alive after one request.
  TlsClient idle(port_);
  auto reply = idle.request(get("/x"));
  ASSERT_TRUE(reply);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(partialHeader.closedByPeer());
  EXPECT_TRUE(idle.closedByPeer());
  auto bodyReply = partialBody.readReply();
  ASSERT_TRUE(bodyReply);  // the handler saw the time-out as a read error
  EXPECT_EQ(bodyReply->status, 400);
  EXPECT_THAT(bodyReply->body, ::testing::HasSubstr("i/o timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ServerTest, LogsFailedHandshakesWithTheClientAddress) {
  start();
  {
    // Plain HTTP on the TLS port.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    char buf[64];
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);  // until the server gives up on it
  }
  ASSERT_TRUE(eventually([&] { return !errorLines().empty(); }));
  EXPECT_THAT(errorLines()[0], ::testing::StartsWith("tls handshake error from 127.0.0.1:"));
}

TEST_F(ServerTest, GracefulShutdownWaitsForHandlers) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  route("GET /slow", [&](Request&) -> asio::awaitable<Response> {
    entered = true;
    while (!release) co_await sleepFor(5ms);
    co_return Response::text(200, "finally");
  });
  route("GET /x", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "x"); });
  start();

  TlsClient idle(port_);
  ASSERT_TRUE(idle.request(get("/x")));
  TlsClient slow(port_);
  ASSERT_TRUE(slow.write(get("/slow")));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  auto shutdown = asio::co_spawn(io_, server_->Shutdown(5000ms), asio::use_future);
  EXPECT_TRUE(idle.closedByPeer());  // idle connections go at once
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // the handler is still running
  EXPECT_TRUE(eventually([&] { return !TlsClient(port_).connected(); }));  // no longer accepting

  release = true;
  auto reply = slow.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "finally");
  EXPECT_EQ(reply->header("connection"), "close");
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  ASSERT_EQ(serveResult_.wait_for(5s), std::future_status::ready);
  auto served = serveResult_.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(ErrServerClosed));
}

TEST_F(ServerTest, ShutdownGivesUpAtItsDeadline) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  route("GET /stuck", [&](Request&) -> asio::awaitable<Response> {
    entered = true;
    while (!release) co_await sleepFor(5ms);
    co_return Response::text(200, "late");
  });
  start();
  TlsClient stuck(port_);
  ASSERT_TRUE(stuck.write(get("/stuck")));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  auto result = run(server_->Shutdown(100ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "httpd: shutdown timed out; connections still open: 1");
  server_->Close();
  EXPECT_TRUE(stuck.closedByPeer());
  release = true;
  EXPECT_TRUE(eventually([&] { return server_->ActiveConnections() == 0; }));
}

TEST_F(ServerTest, HandedInConnectionAfterShutdownIsClosed) {
  start();
  ASSERT_TRUE(run(server_->Shutdown(100ms)));
  tcp::acceptor other(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io_);
  client.connect(other.local_endpoint());
  server_->ServeConnection(other.accept());
  char buf[1];
  boost::system::error_code ec;
  client.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace vorlane::httpd
