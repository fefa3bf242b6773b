// A session's byte stream: the accepted TCP socket, with TLS over it once StartTls has run.
// It reads and writes as an Asio stream does (asio::async_read and asio::async_write take it),
// so a session's code is the same with TLS and without.
//
// TLS costs little while a session waits: from its first answer over TLS on, the stream is
// OpenSSL's SSL object straight on the socket's descriptor (no BIO pair, no buffers of its own,
// see below for the handshake), with SSL_MODE_RELEASE_BUFFERS, so an idle TLS session holds
// its keys and its session but no record buffers (about 14 KiB in all with OpenSSL 3.0, half of
// it the SSL object itself). Each read, write or handshake step asks OpenSSL
// first and waits on the socket only for what OpenSSL wants (to read or to write); a write that
// had to wait is asked again with the very buffer it started with, as OpenSSL requires. A result
// that OpenSSL gives at once is still handed over through the executor, never from within the
// call that asked.
//
// Until the handshake is done and what it wrote has gone, OpenSSL writes into memory instead,
// behind the answer to the client's offer, and the stream sends that in one write: the answer
// and the server's first flight together, and the session ticket (written as the handshake ends)
// with the first answer over TLS. Held bytes go before any operation waits or fails and before
// a write completes, so that a client waiting for them is never kept waiting (a TLS 1.2 client
// waits for the server's Finished); then OpenSSL writes straight to the socket again, and the
// memory is freed.
//
// One thread only (the session's executor). A read and a write may be outstanding together:
// each retries its own OpenSSL call, which OpenSSL allows on one thread. Once the socket is
// closed, OpenSSL is never called on its descriptor again (the number may already name another
// connection). OpenSSL writes with write(2): the process must ignore SIGPIPE, as dictserver does.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <asio.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace dictserver {

class SessionStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit SessionStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }

  // The TCP socket under TLS: for its options and the end of the session (see Close and
  // ShutdownSend for a socket with TLS).
  asio::ip::tcp::socket& socket() { return socket_; }

  // Runs the server's side of the TLS handshake with context, answer (bytes in clear, the answer
  // to the client's offer) sent in front of its first flight; done(error_code) follows. From
  // then on every read and write goes through TLS.
  template <typename Done>
  void StartTls(const std::shared_ptr<asio::ssl::context>& context, std::string answer, Done done) {
    asio::error_code error;
    // OpenSSL must never block the thread. Asio has made the socket non-blocking for its own
    // reads already; asking again would cost a system call for nothing.
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, error);
    tls_.reset(SSL_new(context->native_handle()));
    held_bio_ = BIO_new(BIO_s_mem());
    if (!error &&
        (!tls_ || SSL_set_fd(tls_.get(), socket_.native_handle()) != 1 || held_bio_ == nullptr)) {
      error = std::make_error_code(std::errc::not_enough_memory);
    }
    if (error) {
      tls_.reset();
      BIO_free(held_bio_);  // not yet the SSL object's
      held_bio_ = nullptr;
      return asio::post(socket_.get_executor(), [done, error] { done(error); });
    }
    SSL_set_mode(tls_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole records, and the client's whole flight, in one read instead of a header and a body
    // each. Every read asks OpenSSL first (see Try), so a record it already holds is never left
    // waiting on the socket.
    SSL_set_read_ahead(tls_.get(), 1);
    SSL_set_accept_state(tls_.get());
    SSL_set0_wbio(tls_.get(), held_bio_);  // the SSL object owns it from here
    held_ = std::move(answer);
    RunTls([](SSL* ssl, size_t*) { return SSL_do_handshake(ssl); }, Output::kMayHold,
           [this, done](asio::error_code handshake, size_t) {
             handshake_done_ = !handshake;
             done(handshake);
           });
  }

  // "TLSv1.3", or "TLSv1.3,resumed" for a session resumed from a ticket, once the handshake is
  // done; "failed" for a handshake that never completed; empty without TLS. The binding data:
  // see protocol/tls_binding.h.
  std::string TlsVersion() const {
    if (!tls_) return "";
    if (!handshake_done_) return "failed";
    return std::string(SSL_get_version(tls_.get())) +
           (SSL_session_reused(tls_.get()) == 1 ? ",resumed" : "");
  }
  SSL* native_tls() { return tls_.get(); }

  // Ends what this side sends: with TLS, its close_notify first, as far as the socket takes it
  // at once; then the TCP stream's send side. Reading goes on.
  void ShutdownSend() {
    SendCloseNotify();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // Reads and drops what the peer still sends, into one buffer for all streams of the thread,
  // until it closes or the stream fails or is closed; then done().
  template <typename Done>
  void Drain(Done done) {
    static thread_local std::array<char, 4096> discard;
    async_read_some(asio::buffer(discard), [this, done](asio::error_code ec, size_t) mutable {
      if (ec) return done();
      Drain(std::move(done));
    });
  }

  // The peer has said that it leaves and has read all it wanted: Close sends it no close_notify,
  // which would only meet its closed socket (whose kernel answers with a reset), and reads
  // nothing more from it (see DiscardReceived: there is nothing left to protect).
  void PeerLeft() { peer_left_ = true; }

  // Closes the socket, with TLS after its close_notify (as far as the socket takes it at once)
  // unless the peer has left. Operations still outstanding end with
  // asio::error::operation_aborted.
  void Close() {
    SendCloseNotify();
    if (tls_ && !peer_left_) DiscardReceived();
    asio::error_code ignored;
    socket_.close(ignored);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const asio::mutable_buffer into = FirstPiece<asio::mutable_buffer>(buffers);
    return Initiate(
        into, Output::kMayHold, std::forward<Token>(token),
        [into](SSL* ssl, size_t* bytes) {
          return SSL_read_ex(ssl, into.data(), into.size(), bytes);
        },
        [](asio::ip::tcp::socket& socket, auto piece, auto handler) {
          socket.async_read_some(piece, std::move(handler));
        });
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const asio::const_buffer from = FirstPiece<asio::const_buffer>(buffers);
    return Initiate(
        from, Output::kSend, std::forward<Token>(token),
        [from](SSL* ssl, size_t* bytes) {
          return SSL_write_ex(ssl, from.data(), from.size(), bytes);
        },
        [](asio::ip::tcp::socket& socket, auto piece, auto handler) {
          socket.async_write_some(piece, std::move(handler));
        });
  }

 private:
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // What one OpenSSL call came to: done (with error or bytes), or a wait for the socket.
  struct Attempt {
    asio::error_code error;
    size_t bytes = 0;
    std::optional<asio::socket_base::wait_type> wait = std::nullopt;
  };

  // Whether an operation that succeeds without waiting may leave held bytes for a later one
  // (a handshake or a read), or must send them before it completes (a write).
  enum class Output { kMayHold, kSend };

  // An OpenSSL call made until it is done, waiting on the socket in between as OpenSSL asks;
  // call(ssl, &bytes) is an SSL_*_ex call (1 when done). A call done at once completes through
  // a post, so that no handler runs inside the call that started it.
  template <typename Call>
  class TlsOperation {
   public:
    TlsOperation(SessionStream& stream, Call call, Output output)
        : stream_(stream), call_(std::move(call)), output_(output) {}

    template <typename Self>
    void operator()(Self& self, asio::error_code waited = {}) {
      if (immediate_) return self.complete(immediate_->error, immediate_->bytes);
      Attempt attempt = waited ? Attempt{waited} : Step();
      if (attempt.wait) {
        has_waited_ = true;
        return stream_.socket_.async_wait(*attempt.wait, std::move(self));
      }
      if (has_waited_) return self.complete(attempt.error, attempt.bytes);
      immediate_ = attempt;
      asio::post(std::move(self));
    }

   private:
    // The OpenSSL call, then the bytes held for the socket as SendHeld decides; the call's
    // outcome waits here until they are out, so that the call is never made twice for it.
    Attempt Step() {
      if (!called_) called_ = stream_.Try(call_);
      const Attempt called = *called_;
      if (std::optional<Attempt> unsent = stream_.SendHeld(called, output_)) return *unsent;
      called_.reset();
      return called;
    }

    SessionStream& stream_;
    Call call_;
    const Output output_;
    bool has_waited_ = false;
    std::optional<Attempt> called_;
    std::optional<Attempt> immediate_;
  };

  template <typename Call, typename Token>
  auto RunTls(Call call, Output output, Token&& token) {
    return asio::async_compose<Token, void(asio::error_code, size_t)>(
        TlsOperation<Call>(*this, std::move(call), output), token, socket_);
  }

  // While bytes are held (see the top): what the operation that came to outcome must do with
  // them first. Nothing, when it may leave them for later; else a wait for the socket or an
  // error while some are unsent. Once all have gone after the handshake, OpenSSL writes to the
  // socket again.
  std::optional<Attempt> SendHeld(const Attempt& outcome, Output output) {
    if (held_bio_ == nullptr) return std::nullopt;
    TakeHeld();
    const bool may_hold = output == Output::kMayHold && !outcome.wait && !outcome.error;
    if (may_hold && !held_.empty()) return std::nullopt;
    if (std::optional<Attempt> unsent = SendHeldNow()) return unsent;
    if (SSL_is_init_finished(tls_.get()) == 1) {
      SSL_set_wfd(tls_.get(), socket_.native_handle());  // frees the memory BIO
      held_bio_ = nullptr;
    }
    return std::nullopt;
  }

  // Moves what OpenSSL has written into the memory BIO behind the bytes held.
  void TakeHeld() {
    char* data = nullptr;
    const long size = BIO_get_mem_data(held_bio_, &data);
    if (size <= 0) return;
    held_.append(data, static_cast<size_t>(size));
    BIO_reset(held_bio_);
  }

  // Sends the bytes held as far as the socket takes them now: a wait or an error while some
  // are left.
  std::optional<Attempt> SendHeldNow() {
    if (!socket_.is_open()) return Attempt{asio::error::operation_aborted};
    while (held_sent_ < held_.size()) {
      const ssize_t sent = ::send(socket_.native_handle(), held_.data() + held_sent_,
                                  held_.size() - held_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Attempt{{}, 0, asio::socket_base::wait_write};
      }
      if (sent < 0 && errno != EINTR) {
        return Attempt{asio::error_code(errno, asio::system_category())};
      }
      if (sent > 0) held_sent_ += static_cast<size_t>(sent);
    }
    held_ = std::string();
    held_sent_ = 0;
    return std::nullopt;
  }

  // Reads or writes piece: through OpenSSL's tls_call with TLS, else with plain on the socket.
  // An empty piece completes at once, with 0 bytes (OpenSSL takes no empty reads or writes).
  template <typename Piece, typename Token, typename TlsCall, typename Plain>
  auto Initiate(Piece piece, Output output, Token&& token, TlsCall tls_call, Plain plain) {
    return asio::async_initiate<Token, void(asio::error_code, size_t)>(
        [this, piece, output, tls_call, plain](auto handler) {
          if (!tls_ || piece.size() == 0) return plain(socket_, piece, std::move(handler));
          RunTls(tls_call, output, std::move(handler));
        },
        token);
  }

  template <typename Call>
  Attempt Try(Call& call) {
    if (!socket_.is_open()) return {asio::error::operation_aborted};
    ERR_clear_error();
    errno = 0;
    size_t bytes = 0;
    const int result = call(tls_.get(), &bytes);
    const int system_error = errno;
    if (result == 1) return {{}, bytes};
    const int tls_error = SSL_get_error(tls_.get(), result);
    broken_ = broken_ || tls_error == SSL_ERROR_SSL || tls_error == SSL_ERROR_SYSCALL;
    return Failed(tls_error, system_error);
  }

  // What an OpenSSL call that did not succeed means for the caller.
  static Attempt Failed(int tls_error, int system_error) {
    switch (tls_error) {
      case SSL_ERROR_WANT_READ:
        return {{}, 0, asio::socket_base::wait_read};
      case SSL_ERROR_WANT_WRITE:
        return {{}, 0, asio::socket_base::wait_write};
      case SSL_ERROR_ZERO_RETURN:  // close_notify, or (SSL_OP_IGNORE_UNEXPECTED_EOF) a bare close
        return {asio::error::eof};
      case SSL_ERROR_SYSCALL:
        return {system_error != 0 ? asio::error_code(system_error, asio::system_category())
                                  : asio::error::eof};
      default:
        const unsigned long reason = ERR_get_error();
        ERR_clear_error();
        return {reason != 0
                    ? asio::error_code(static_cast<int>(reason), asio::error::get_ssl_category())
                    : std::make_error_code(std::errc::protocol_error)};
    }
  }

  // close_notify, only after a handshake that completed, never after a fatal error (OpenSSL
  // forbids it) nor on a closed socket, behind the bytes still held; what does not fit in the
  // socket now is not sent.
  void SendCloseNotify() {
    if (!handshake_done_ || broken_ || peer_left_ || !socket_.is_open()) return;
    SSL_shutdown(tls_.get());
    ERR_clear_error();
    if (held_bio_ == nullptr) return;
    TakeHeld();
    SendHeldNow();
  }

  // Reads and drops what the peer has sent that OpenSSL left unread (up to 64 KiB, as far as it
  // has come): a socket closed with bytes unread resets the connection, and the reset can destroy
  // what was sent last before the peer reads it, such as the alert of a failed handshake (which
  // fails on a record that the client's request follows).
  void DiscardReceived() {
    std::array<char, 4096> scratch;
    for (int piece = 0; piece < 16; ++piece) {
      if (::recv(socket_.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) {
        return;  // none, or an error
      }
    }
  }

  // The first non-empty piece of buffers (as Asio's own streams take): a session writes and
  // reads one buffer at a time, and a TLS write must be retried with exactly the same one.
  template <typename Piece, typename Buffers>
  static Piece FirstPiece(const Buffers& buffers) {
    for (auto piece = asio::buffer_sequence_begin(buffers);
         piece != asio::buffer_sequence_end(buffers); ++piece) {
      if (Piece(*piece).size() != 0) return Piece(*piece);
    }
    return Piece();
  }

  asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, FreeSsl> tls_;  // holds a reference to its SSL_CTX
  BIO* held_bio_ = nullptr;            // OpenSSL's output while held (see the top); tls_ owns it
  std::string held_;                   // bytes to send before anything else OpenSSL writes
  size_t held_sent_ = 0;               // of held_
  bool handshake_done_ = false;
  bool broken_ = false;  // OpenSSL reported a fatal error
  bool peer_left_ = false;
};

}  // namespace dictserver
