// Internal to httpd: the TLS stream every connection is served on.
//
// OpenSSL reads and writes the TCP socket itself through a small BIO, without
// record buffers of our own, and with its own buffers released whenever they are
// empty. An idle connection waits for the socket to become readable instead of
// keeping a read under way into a buffer, so it holds no TLS record buffer at all.
// A read and a write may be under way at the same time; both run on the
// connection's strand, which serialises the OpenSSL calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vorlane::httpd::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class TlsStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;
  using error_code = boost::system::error_code;

  // A TLS session from `context` over `socket`.
  TlsStream(next_layer_type socket, ssl_ctx_st* context);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream();

  executor_type get_executor() noexcept { return core_->socket.get_executor(); }
  ssl_st* native_handle() const noexcept { return core_->ssl; }
  // Closing or cancelling the socket ends the operations under way with
  // operation_aborted.
  next_layer_type& next_layer() noexcept { return core_->socket; }
  lowest_layer_type& lowest_layer() noexcept { return core_->socket.lowest_layer(); }

  // Completes with (error_code).
  template <typename Token>
  auto async_handshake(handshake_type type, Token&& token) {
    prepareHandshake(type, {});
    return start<Completion::status>(Handshake{}, std::forward<Token>(token));
  }

  // The handshake over a connection whose first bytes, `alreadyRead`, were taken
  // off the socket before (to tell the protocol apart). Completes with
  // (error_code, bytes of alreadyRead used), which is all of them.
  template <typename ConstBuffers, typename Token>
  auto async_handshake(handshake_type type, const ConstBuffers& alreadyRead, Token&& token) {
    std::string bytes(boost::asio::buffer_size(alreadyRead), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), alreadyRead);
    const size_t size = bytes.size();
    prepareHandshake(type, std::move(bytes));
    return start<Completion::bytes>(Handshake{size}, std::forward<Token>(token));
  }

  // Sends the close alert and waits for the peer's, unless the peer's is marked
  // received already (SSL_set_shutdown). Completes with (error_code).
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return start<Completion::status>(Shutdown{}, std::forward<Token>(token));
  }

  // Completes with (error_code, bytes read): asio::error::eof after the peer's
  // close alert, asio::ssl::error::stream_truncated when the connection ended
  // without one.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start<Completion::bytes>(Read<MutableBuffers>{buffers}, std::forward<Token>(token));
  }

  // Completes with (error_code, bytes written).
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start<Completion::bytes>(Write<ConstBuffers>{buffers}, std::forward<Token>(token));
  }

  // Small buffers of one write (a WebSocket frame header and its payload) are
  // gathered into one TLS record of up to this size.
  static constexpr size_t gatherLimit = 16 * 1024;

 private:
  struct Core {
    explicit Core(next_layer_type s) : socket(std::move(s)) {}
    next_layer_type socket;
    ssl_st* ssl = nullptr;
    std::string alreadyRead;  // served to OpenSSL before the socket
    size_t alreadyReadUsed = 0;
    int lastErrno = 0;  // the socket error behind the last failed OpenSSL call
    bool sawEnd = false;  // the peer closed its side of the TCP connection
  };

  // What one attempt of an operation came to: done (with its error and byte
  // count), or waiting for the socket to become readable or writable.
  enum class Want { nothing, read, write };
  struct Outcome {
    Want want = Want::nothing;
    error_code ec;
    size_t bytes = 0;
  };

  // The OpenSSL calls, one attempt each.
  static Outcome readInto(Core& core, void* data, size_t size);
  static Outcome writeFrom(Core& core, const void* data, size_t size);
  static Outcome handshakeStep(Core& core);
  static Outcome shutdownStep(Core& core);
  // OpenSSL's verdict on a call that returned `ret`, in asio's terms.
  static Outcome verdict(Core& core, int ret);
  void prepareHandshake(handshake_type type, std::string alreadyRead);
  struct SocketBio;  // how OpenSSL reaches the socket

  struct Handshake {
    size_t alreadyRead = 0;
    Outcome operator()(Core& core) const {
      Outcome out = handshakeStep(core);
      out.bytes = alreadyRead;
      return out;
    }
  };

  struct Shutdown {
    Outcome operator()(Core& core) const { return shutdownStep(core); }
  };

  template <typename MutableBuffers>
  struct Read {
    MutableBuffers buffers;
    Outcome operator()(Core& core) const {
      // Like every asio stream, a read fills the first buffer that has room.
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::mutable_buffer b(*it);
        if (b.size() > 0) return readInto(core, b.data(), b.size());
      }
      return {};
    }
  };

  template <typename ConstBuffers>
  struct Write {
    ConstBuffers buffers;
    Outcome operator()(Core& core) const {
      auto it = boost::asio::buffer_sequence_begin(buffers);
      const auto end = boost::asio::buffer_sequence_end(buffers);
      while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
      if (it == end) return {};
      boost::asio::const_buffer first(*it);
      if (first.size() >= gatherLimit || boost::asio::buffer_size(buffers) == first.size()) {
        return writeFrom(core, first.data(), first.size());
      }
      // The same bytes are gathered again when OpenSSL asks for the write to be
      // repeated, as it requires.
      unsigned char gathered[gatherLimit];
      const size_t n = boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
      return writeFrom(core, gathered, n);
    }
  };

  enum class Completion { status, bytes };

  // Runs `attempt` until it is done, waiting on the socket whenever OpenSSL wants
  // to read or write. An operation done at the first attempt completes through
  // the executor, never inside the call that started it.
  template <Completion kind, typename Attempt>
  struct Op {
    Op(Core* c, Attempt a) : core(c), attempt(std::move(a)) {}
    Core* core;
    Attempt attempt;
    bool waited = false;
    bool finished = false;
    Outcome result;

    template <typename Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!finished) {
        if (ec) {
          result.ec = ec;  // the wait was cancelled or the socket closed
        } else {
          result = attempt(*core);
          if (result.want != Want::nothing) {
            waited = true;
            core->socket.async_wait(result.want == Want::read ? next_layer_type::wait_read
                                                              : next_layer_type::wait_write,
                                    std::move(self));
            return;
          }
        }
        finished = true;
        if (!waited) {
          boost::asio::post(std::move(self));
          return;
        }
      }
      if constexpr (kind == Completion::bytes) {
        self.complete(result.ec, result.bytes);
      } else {
        self.complete(result.ec);
      }
    }
  };

  template <Completion kind, typename Attempt, typename Token>
  auto start(Attempt attempt, Token&& token) {
    using Signature = std::conditional_t<kind == Completion::bytes, void(error_code, size_t),
                                         void(error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        Op<kind, Attempt>(core_.get(), std::move(attempt)), token, core_->socket);
  }

  std::unique_ptr<Core> core_;
};

}  // namespace vorlane::httpd::detail
