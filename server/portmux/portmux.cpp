/*
 * Accepts connections, reads just enough of each to tell TLS from framed STUN, and hands it with
 * those bytes to one of two consumers. One coroutine accepts and starts a route coroutine per
 * connection; they run on one strand, which guards the flags, the set of sockets being read and
 * the task count without a mutex. The closing calls move onto that strand to change the flags.
 * Close also cancels the pending reads and waits until the task count reaches zero.
 */
#include "portmux/portmux.hpp"

#include <array>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loglimit/loglimit.hpp"
#include "vorlane/core/text.hpp"

namespace vorlane::portmux {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kBufferSize = 514;  // 2-byte length + one framed message of up to 512 bytes
constexpr uint8_t kTLSHandshake = 22;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

enum class Kind { TLS, ICE };

std::string errText(const boost::system::error_code& ec, bool timedOut) {
  // A timeout cancels the read, which then ends with operation_aborted; the flag is checked first
  // so that the log names the cause.
  if (timedOut) return "i/o timeout";
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

}  // namespace

bool IsFramedSTUN(std::span<const uint8_t> b) {
  if (b.size() < 10) return false;
  const unsigned len = static_cast<unsigned>(b[0]) << 8 | b[1];
  // Offsets include the 2-byte frame length: the message type is at 2 and the cookie, 4 bytes into
  // the STUN header, at 6. A length below 20 cannot hold that header; 0x00 0x14 is just enough.
  return len >= 20 && (b[2] & 0xC0) == 0 && b[6] == 0x21 && b[7] == 0x12 && b[8] == 0xA4 && b[9] == 0x42;
}

struct Mux::State : std::enable_shared_from_this<Mux::State> {
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<netlimit::Listener> base;
  log::Logger log;
  Consumer tls, ice;
  Options options;
  loglimit::Limiter quiet{60s, 60s, 20, 4096};

  // All below only on the strand.
  bool closed = false;
  bool tlsClosed = false, iceClosed = false;
  std::set<tcp::socket*> inflight;
  int tasks = 0;
  asio::steady_timer allDone;  // cancelled when the last task ends

  State(asio::any_io_executor ex, std::unique_ptr<netlimit::Listener> b, log::Logger l, Consumer t, Consumer i,
        Options o)
      : strand(asio::make_strand(ex)),
        base(std::move(b)),
        log(std::move(l)),
        tls(std::move(t)),
        ice(std::move(i)),
        options(o),
        allDone(strand, asio::steady_timer::time_point::max()) {}

  void spawn(asio::awaitable<void> task) {
    // The completion handler's shared pointer keeps the State alive for as long as the task runs,
    // since the task itself uses it through a bare this.
    ++tasks;
    asio::co_spawn(strand, std::move(task), [self = shared_from_this()](std::exception_ptr) {
      if (--self->tasks == 0) self->allDone.cancel();
    });
  }

  asio::awaitable<void> acceptLoop() {
    auto backoff = 0ms;
    while (!closed) {
      auto [ec, conn] = co_await base->Accept();
      if (!ec) {
        backoff = 0ms;
        // Close may have run during the wait; breaking here destroys conn, which closes the socket
        // and gives its place back.
        if (closed) break;
        spawn(route(std::move(*conn)));
        continue;
      }
      if (closed) break;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        // The listener was closed under us: nothing more will arrive.
        tlsClosed = iceClosed = true;
        break;
      }
      // Delays run 5, 10, 20 ms and so on up to 1 s, and a successful accept starts them over.
      // Without them a lasting error would spin the loop.
      backoff = std::min(std::max(2 * backoff, 5ms), std::chrono::milliseconds(1s));
      log.warn("accept failed", {{"err", ec.message()}, {"retry_in", FormatDuration(backoff)}});
      asio::steady_timer wait(strand, backoff);
      co_await wait.async_wait(use);
    }
  }

  asio::awaitable<void> route(netlimit::Conn conn) {
    const auto start = std::chrono::steady_clock::now();
    boost::system::error_code ignored;
    const auto remote = conn.socket.remote_endpoint(ignored);
    const std::string remoteText = ignored ? "" : fmt::format("{}:{}", remote.address().to_string(), remote.port());
    log.debug("tcp connection accepted", {{"remote", remoteText}});
    if (closed) co_return;  // conn closes on the way out
    // Close cancels reads through these pointers. No suspension lies between the check of closed
    // and this insert, so a connection cannot slip past Close.
    inflight.insert(&conn.socket);

    std::array<uint8_t, kBufferSize> buf{};
    size_t have = 0;
    // The deadline's handler may already be queued when the reads finish at the
    // very moment it expires; by the time it runs, this frame and the connection
    // may be gone. It therefore shares only this watch with the classification,
    // and touches the socket only while the watch says it is still being read.
    struct Watch {
      bool reading = true;
      bool timedOut = false;
    };
    auto watch = std::make_shared<Watch>();
    // Started once for all the reads, so a peer that trickles bytes gets no new timeout at each
    // step.
    asio::steady_timer deadline(strand, options.timeout);
    deadline.async_wait([watch, socket = &conn.socket](const boost::system::error_code& ec) {
      if (ec || !watch->reading) return;
      watch->timedOut = true;
      boost::system::error_code ignored;
      socket->cancel(ignored);
    });
    auto readAtLeast = [&](size_t want) -> asio::awaitable<boost::system::error_code> {
      // The buffer ends at want, so no more than the missing bytes are read and anything later
      // stays on the socket for the consumer. want is a total and must not be below have, or the
      // subtraction wraps.
      auto [ec, n] = co_await asio::async_read(conn.socket, asio::buffer(buf.data() + have, want - have),
                                               asio::transfer_at_least(want - have), use);
      // Counted on failure too, as the EOF case and the log need the partial count.
      have += n;
      co_return ec;
    };

    std::optional<Kind> kind;
    boost::system::error_code ec = co_await readAtLeast(1);
    if (!ec) {
      if (buf[0] == kTLSHandshake) {
        kind = Kind::TLS;
      } else {
        ec = co_await readAtLeast(10);
        if (ec == asio::error::eof && have > 1 && !watch->timedOut) {
          kind = Kind::TLS;  // a short first message: let the HTTPS server refuse it
        } else if (!ec) {
          kind = Kind::TLS;
          if (IsFramedSTUN({buf.data(), 10})) {
            kind = Kind::ICE;
            // The announced length plus its own 2 bytes: 20 gives 22, which is read ahead. An
            // announced 600 gives 602, more than the buffer holds, so only the first 10 bytes go
            // along.
            const size_t frame = (static_cast<size_t>(buf[0]) << 8 | buf[1]) + 2;
            if (frame <= kBufferSize) {
              ec = co_await readAtLeast(frame);
              if (ec) kind.reset();
            }
          }
        }
      }
    }
    // From here a queued deadline handler does nothing. The socket must also leave the set before
    // conn is moved or destroyed, or Close would use a dangling pointer.
    watch->reading = false;
    deadline.cancel();
    inflight.erase(&conn.socket);
    const bool timedOut = watch->timedOut;

    if (!kind) {
      conn.socket.close(ignored);
      if (closed) co_return;
      reportSilent(remote.address().to_string(), remoteText, have, std::chrono::steady_clock::now() - start,
                   errText(ec, timedOut));
      co_return;
    }
    std::string prefix(reinterpret_cast<const char*>(buf.data()), have);
    if (*kind == Kind::ICE) {
      // Returning destroys conn and so closes it. The consumer is called on the strand: while it
      // blocks, no other connection is classified.
      if (iceClosed) co_return;
      ice(std::move(conn), std::move(prefix));
    } else {
      if (tlsClosed) co_return;
      tls(std::move(conn), std::move(prefix));
    }
  }

  void reportSilent(const std::string& ip, const std::string& remote, size_t bytes,
                    std::chrono::steady_clock::duration after, const std::string& err) {
    const auto decision = quiet.Allow(ip, std::chrono::steady_clock::now());
    if (decision.droppedInPreviousWindow > 0) {
      log.info("more silent tcp connections were logged at debug level only (rate limit)",
               {{"count", decision.droppedInPreviousWindow}, {"window", "1m0s"}});
    }
    const auto level = decision.allow ? log::Level::Info : log::Level::Debug;
    const auto ms = std::chrono::round<std::chrono::milliseconds>(after);
    log.emit(level,
             bytes == 0 ? "tcp connection closed before sending any data"
                        : "tcp connection closed before its first message was complete",
             {{"remote", remote}, {"bytes", bytes}, {"after", FormatDuration(ms)}, {"err", err}});
  }
};

Mux::Mux(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Does not stop accepting: the running tasks hold the State, so Close is what ends them.
Mux::~Mux() = default;

std::shared_ptr<Mux> Mux::New(asio::any_io_executor executor, std::unique_ptr<netlimit::Listener> base,
                              log::Logger logger, Consumer tls, Consumer ice, Options options) {
  auto state = std::make_shared<State>(std::move(executor), std::move(base), std::move(logger), std::move(tls),
                                       std::move(ice), options);
  // spawn needs shared_from_this, so it cannot be called from State's constructor. With the
  // executor running on another thread, a consumer may be called before New returns.
  asio::dispatch(state->strand, [state] { state->spawn(state->acceptLoop()); });
  return std::shared_ptr<Mux>(new Mux(std::move(state)));
}

void Mux::CloseTLS() {
  // Set on the strand, where route reads the flag, so it may take effect after this call has
  // returned.
  asio::dispatch(state_->strand, [s = state_] { s->tlsClosed = true; });
}

void Mux::CloseICE() {
  asio::dispatch(state_->strand, [s = state_] { s->iceClosed = true; });
}

asio::awaitable<Result<>> Mux::Close() {
  // The local copy keeps the State alive through the waits below, even if the Mux is destroyed
  // meanwhile.
  auto s = state_;
  co_await asio::dispatch(asio::bind_executor(s->strand, asio::use_awaitable));
  if (!s->closed) {
    s->closed = true;
    s->tlsClosed = s->iceClosed = true;
    s->base->Close();
    boost::system::error_code ignored;
    // The sockets are only cancelled: each route then closes its own connection and removes its
    // own entry.
    for (auto* sock : s->inflight) sock->cancel(ignored);
  }
  // Every waiter wakes when the last task ends (the timer is cancelled then).
  while (s->tasks > 0) co_await s->allDone.async_wait(use);
  co_return Result<>{};
}

asio::ip::tcp::endpoint Mux::Addr() const { return state_->base->Addr(); }

}  // namespace vorlane::portmux
