/*
 * Runs an accept loop that answers one short HTTP request per connection from a list of prefix
 * routes. Serve passes each accepted connection to State::start, which records the socket and
 * spawns State::serve; that coroutine reads the header, lets answer choose the reply, writes it
 * and closes. Socket work runs on one strand, while a mutex guards the closed flag and the set of
 * open sockets, because Close may come from another thread.
 */
#include "app/plainhttp.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/listen.hpp"

namespace vorlane::app {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kExchangeTimeout = 10s;
constexpr size_t kMaxHeaderBytes = 16384;
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Content-Length gives the full body size even for HEAD, where the body itself is left out.
std::string reply(int status, std::string_view reason, std::string_view body, bool head,
                  std::string_view contentType = kTextType) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status, reason,
      contentType, body.size());
  if (!head) out += body;
  return out;
}

// The answer to one request header (request line and fields).
std::string answer(std::string_view header, const std::vector<PlainRoute>& routes) {
  const std::string_view line = header.substr(0, header.find("\r\n"));
  const size_t sp1 = line.find(' ');
  // In "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so the target is the 8 characters from
  // 4. If a space is missing, sp2 is npos and the reply is 400.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return reply(400, "Bad Request", "bad request\n", false);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const bool head = method == "HEAD";
  if (method != "GET" && !head) return reply(405, "Method Not Allowed", "method not allowed\n", false);
  for (const auto& route : routes) {
    if (!target.starts_with(route.prefix) || !route.handler) continue;
    // A handler that gives nothing does not end the search: later routes with a matching prefix
    // are still tried, in list order.
    if (auto body = route.handler(target.substr(route.prefix.size()))) {
      return reply(200, "OK", *body, head, route.contentType.empty() ? kTextType : route.contentType);
    }
  }
  return reply(404, "Not Found", "404 page not found\n", head);
}

}  // namespace

struct PlainHTTPServer::State : std::enable_shared_from_this<State> {
  asio::any_io_executor strand;  // of the listener and every connection
  std::unique_ptr<netlimit::Listener> listener;
  std::vector<PlainRoute> routes;
  log::Logger log;

  std::mutex mu;
  bool closed = false;
  std::set<std::shared_ptr<tcp::socket>> open;

  State(asio::any_io_executor ex, std::unique_ptr<netlimit::Listener> ln, std::vector<PlainRoute> r, log::Logger l)
      : strand(ex), listener(std::move(ln)), routes(std::move(r)), log(std::move(l)) {}

  // One exchange. The socket and the timer live in the coroutine frame, the
  // socket also in `open` (for Close); the timer's handler holds its own
  // reference to the socket, so a late expiry never touches freed memory.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket, netlimit::Slot slot) {
    (void)slot;  // the connection's place in the counts, given back when this ends
    // Keeps State, with routes and mu, alive across the waits. Declared before the lock at the
    // end, it is released after mu is unlocked.
    auto self = shared_from_this();
    std::string remote;
    boost::system::error_code ignored;
    if (auto ep = socket->remote_endpoint(ignored); !ignored) remote = ep.address().to_string();
    asio::steady_timer deadline(socket->get_executor(), kExchangeTimeout);
    deadline.async_wait([socket](const boost::system::error_code& ec) {
      boost::system::error_code e;
      // A cancelled timer arrives with an error and closes nothing. On expiry the close makes the
      // pending read or write fail, which ends the exchange.
      if (!ec) socket->close(e);
    });

    std::string buffer;
    std::string response;
    for (;;) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        response = answer(std::string_view(buffer).substr(0, end + 2), routes);
        break;
      }
      // Tested between reads of up to 2048 bytes, so the buffer can reach 18432 bytes; a header
      // that ends within that last read is still answered.
      if (buffer.size() > kMaxHeaderBytes) {
        response = reply(431, "Request Header Fields Too Large", "request header too large\n", false);
        break;
      }
      char chunk[2048];
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), useTuple);
      if (ec) {
        log.debug("http connection error", {{"remote", remote}, {"err", ec.message()}});
        break;
      }
      buffer.append(chunk, n);
    }
    // Empty after a failed read, which includes a socket closed by the deadline.
    if (!response.empty()) {
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(response), useTuple);
      if (ec) log.debug("http connection error", {{"remote", remote}, {"err", ec.message()}});
      socket->shutdown(tcp::socket::shutdown_send, ignored);
    }
    deadline.cancel();
    socket->close(ignored);
    std::lock_guard lock(mu);
    // Removes nothing if Close has already taken the set.
    open.erase(socket);
  }

  void start(netlimit::Conn conn) {
    auto socket = std::make_shared<tcp::socket>(std::move(conn.socket));
    {
      std::lock_guard lock(mu);
      // Test and insert share one lock, so a socket is either in the set that Close takes or
      // dropped here, where returning destroys the connection.
      if (closed) return;
      open.insert(socket);
    }
    asio::co_spawn(strand, serve(socket, std::move(conn.slot)), asio::detached);
  }
};

PlainHTTPServer::PlainHTTPServer(asio::any_io_executor executor, std::unique_ptr<netlimit::Listener> listener,
                                 std::vector<PlainRoute> routes, log::Logger log)
    : state_(std::make_shared<State>(executor, std::move(listener), std::move(routes), std::move(log))) {}

PlainHTTPServer::~PlainHTTPServer() { Close(); }

asio::awaitable<Result<>> PlainHTTPServer::Serve() {
  // This copy keeps State alive if the PlainHTTPServer is destroyed while an accept is pending.
  auto s = state_;
  auto pause = 0ms;
  for (;;) {
    auto [ec, conn] = co_await s->listener->Accept();
    if (!ec) {
      pause = 0ms;
      s->start(std::move(*conn));
      continue;
    }
    {
      std::lock_guard lock(s->mu);
      // Close makes the pending accept fail; the flag marks that as the normal end, not an error.
      if (s->closed) co_return Result<>{};
    }
    if (!temporaryAcceptError(ec)) co_return fail("accept: {}", ec.message());
    // Failures in a row wait 5, 10, 20 ms and so on, doubling up to 1 s; the next accepted
    // connection resets the pause.
    pause = std::clamp<std::chrono::milliseconds>(pause * 2, 5ms, 1s);
    s->log.debug("http accept error", {{"err", ec.message()}});
    asio::steady_timer wait(s->strand, pause);
    co_await wait.async_wait(useTuple);
  }
}

void PlainHTTPServer::Close() {
  std::set<std::shared_ptr<tcp::socket>> sockets;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    sockets.swap(state_->open);
  }
  // The listener and sockets belong to the strand, so they are closed there and not on the calling
  // thread. The flag is already set by then, so Serve finds it when its accept fails.
  asio::post(state_->strand, [s = state_, sockets = std::move(sockets)] {
    s->listener->Close();
    boost::system::error_code ignored;
    for (const auto& socket : sockets) socket->close(ignored);
  });
}

}  // namespace vorlane::app
