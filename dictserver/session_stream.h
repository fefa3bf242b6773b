// A session's byte stream: the accepted TCP socket, with TLS over it once StartTls has run.
// It reads and writes as an Asio stream does (asio::async_read and asio::async_write take it),
// so a session's code is the same with TLS and without.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>

namespace dictserver {

class SessionStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit SessionStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }

  // The TCP socket under TLS: for its options, shutdown and close.
  asio::ip::tcp::socket& socket() { return socket_; }

  // Runs the server's side of the TLS handshake with context; done(error_code) follows. From
  // then on every read and write goes through TLS.
  template <typename Done>
  void StartTls(std::shared_ptr<asio::ssl::context> context, Done done) {
    context_ = std::move(context);
    tls_.emplace(socket_, *context_);
    tls_->async_handshake(asio::ssl::stream_base::server, std::move(done));
  }

  // After StartTls: "TLSv1.3", or "TLSv1.3,resumed" for a session resumed from a ticket; empty
  // without TLS. The binding data: see engine/tls_binding.h.
  std::string TlsVersion() {
    if (!tls_) return "";
    SSL* ssl = tls_->native_handle();
    return std::string(SSL_get_version(ssl)) + (SSL_session_reused(ssl) == 1 ? ",resumed" : "");
  }
  SSL* native_tls() { return tls_ ? tls_->native_handle() : nullptr; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return Initiate(buffers, std::forward<Token>(token),
                    [](auto& stream, const Buffers& b, auto handler) {
                      stream.async_read_some(b, std::move(handler));
                    });
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return Initiate(buffers, std::forward<Token>(token),
                    [](auto& stream, const Buffers& b, auto handler) {
                      stream.async_write_some(b, std::move(handler));
                    });
  }

 private:
  // Starts operation on the TLS stream when there is one, else on the socket.
  template <typename Buffers, typename Token, typename Operation>
  auto Initiate(const Buffers& buffers, Token&& token, Operation operation) {
    return asio::async_initiate<Token, void(asio::error_code, size_t)>(
        [this, operation](auto handler, const Buffers& pieces) {
          if (tls_) {
            operation(*tls_, pieces, std::move(handler));
          } else {
            operation(socket_, pieces, std::move(handler));
          }
        },
        token, buffers);
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> context_;  // outlives tls_, which refers to it
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
};

}  // namespace dictserver
