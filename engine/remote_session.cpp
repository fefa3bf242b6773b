#include "engine/remote_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error_text.h"
#include "base/text.h"
#include "engine/cancel.h"
#include "engine/connect_trace.h"
#include "engine/resolve.h"

namespace ace {
namespace {

using Clock = std::chrono::steady_clock;

// What one read of a plain connection asks for at least: more than a whole answer of a login.
constexpr size_t kReadAhead = 4096;

// Waits for events on fd until deadline; false on timeout. Throws Cancelled() as soon as the
// connect is cancelled (engine/cancel.h).
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entries[] = {{fd, events, 0}, {CancelFd(), POLLIN, 0}};
    int ready = ::poll(entries, 2, static_cast<int>(std::min<long>(left.count(), 1 << 30)));
    if (entries[1].revents != 0) throw Cancelled();
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

// One attempt to connect to an address, non-blocking and bounded by deadline. On failure the
// reason is left in *reason (timeout_reason when the deadline passed) and the descriptor
// returned is not valid.
base::UniqueFd ConnectTo(const Address& address, Clock::time_point deadline,
                         const std::string& timeout_reason, std::string* reason) {
  base::UniqueFd socket(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    *reason = base::ErrorText(errno);
    return base::UniqueFd();
  }
  if (::connect(socket.get(), address.get(), address.size) != 0) {
    if (errno != EINPROGRESS) {
      *reason = base::ErrorText(errno);
      return base::UniqueFd();
    }
    if (!WaitFor(socket.get(), POLLOUT, deadline)) {
      *reason = timeout_reason;
      return base::UniqueFd();
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) {
      *reason = base::ErrorText(error);
      return base::UniqueFd();
    }
  }
  int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

}  // namespace

std::string Server::Name() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void RemoteSession::Connect() {
  const Clock::time_point deadline = Clock::now() + settings_.connect_timeout;
  ResolvedAddresses found = Resolve(server_.host, server_.port, deadline);
  EndPhase(Phase::kLookup);
  if (found.timed_out) {
    throw NoAnswer("the host name could not be resolved within " +
                   base::Seconds(settings_.connect_timeout) +
                   " (ConnectTimeout); check the name in the path and the name server");
  }
  if (found.list.empty()) {
    throw NoAnswer("the host name cannot be resolved (" + found.error +
                   "); check the name in the path");
  }
  const std::string timeout_reason =
      "no answer within " + base::Seconds(settings_.connect_timeout) + " (ConnectTimeout)";
  std::string reason;
  inbox_.clear();
  for (const Address& address : found.list) {
    socket_ = ConnectTo(address, deadline, timeout_reason, &reason);
    if (socket_.valid()) break;
  }
  EndPhase(Phase::kConnect);
  if (!socket_.valid()) {
    throw NoAnswer(reason + "; check that dictserver runs there and listens on that port");
  }
}

bool RemoteSession::NegotiateTls() {
  uint32_t offer = protocol::kTls;
  if (settings_.channel_binding != ChannelBinding::kDisable) offer |= protocol::kChannelBinding;
  auto tls = std::make_unique<TlsClient>(socket_.get(), server_.host, server_.Name(), settings_);
  const std::string tls_hello = tls->Start();
  // A TLS hello too long to go with the offer waits for the answer, unless the server must
  // speak TLS anyway.
  const bool early = protocol::IsEarlyTlsHello(tls_hello);
  if (early) offer |= protocol::kEarlyTlsHello;
  const bool hello_sent = early || settings_.tls != TlsMode::kPrefer;
  Send(protocol::Hello() + protocol::EncodeTls(offer) + (hello_sent ? tls_hello : ""));
  // A server answers our TLS hello right after its answer to the offer: those bytes are TLS's.
  exact_reads_ = hello_sent;
  ReceiveHello();
  std::string body = ReceiveFrame();
  exact_reads_ = false;
  std::optional<uint32_t> flags = protocol::DecodeTls(body);
  if (!flags) {
    std::optional<protocol::Result> result = protocol::DecodeResult(body);
    if (result && result->code != AE_SUCCESS) throw Refused(*result);
    throw Broken("an unexpected answer to the offer of TLS");
  }
  server_flags_ = *flags;
  if ((*flags & protocol::kTls) == 0) {
    if (settings_.tls != TlsMode::kPrefer) {
      throw Error(AE_TLS_FAILED,
                  "dictserver at " + server_.Name() +
                      " does not offer TLS, and ace.ini asks for it (TLS = " + TlsModeName() +
                      "); ask its administrator to give it a [TLS] certificate, "
                      "or check that the path names the right server");
    }
    return !hello_sent || (*flags & protocol::kEarlyTlsHello) != 0;
  }
  // Anything read past the answer would be lost to TLS; a server sends nothing there.
  if (!inbox_.empty()) throw Broken("bytes after its offer of TLS");
  tls_ = std::move(tls);
  if (!hello_sent) Send(tls_hello);
  const Clock::time_point deadline = ReplyDeadline();
  for (short wait = 0; !tls_->Handshake(&wait);) {
    if (!WaitFor(socket_.get(), wait, deadline)) throw TimedOut();
  }
  return true;
}

void RemoteSession::Send(std::string_view bytes) {
  awaiting_answer_ = true;
  const Clock::time_point deadline = ReplyDeadline();
  while (!bytes.empty()) {
    short wait = POLLOUT;
    ssize_t sent = tls_ ? tls_->Write(bytes.data(), bytes.size(), &wait)
                        : ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(socket_.get(), wait, deadline)) throw TimedOut();
    } else if (errno != EINTR) {
      throw Dropped(base::ErrorText(errno));
    }
  }
}

void RemoteSession::ReceiveHello() {
  std::optional<uint16_t> version =
      protocol::ParseHello(Receive(protocol::kHelloSize, ReplyDeadline()));
  answered_ = true;
  if (!version) {
    throw Error(AE_PROTOCOL_ERROR, "the server at " + server_.Name() +
                                       " does not speak the dictserver protocol; check the "
                                       "port in the path or [Remote] Port in ace.ini");
  }
  if (*version != protocol::kVersion) {
    throw Error(AE_PROTOCOL_ERROR, "dictserver at " + server_.Name() + " speaks protocol version " +
                                       std::to_string(*version) + ", this engine version " +
                                       std::to_string(protocol::kVersion) +
                                       "; install matching versions of the engine and dictserver");
  }
}

std::string RemoteSession::ReceiveFrame() {
  const Clock::time_point deadline = ReplyDeadline();
  uint32_t size = protocol::BodyLength(Receive(protocol::kFrameHeaderSize, deadline));
  if (size == 0 || size > protocol::kClientMaxMessage) {
    throw Broken("announced a message of " + std::to_string(size) + " bytes");
  }
  return Receive(size, deadline);
}

Error RemoteSession::Broken(const std::string& what) const {
  return Error(AE_PROTOCOL_ERROR, "dictserver at " + server_.Name() + " broke the protocol (" +
                                      what + "); check that the engine and dictserver match");
}

Error RemoteSession::Refused(const protocol::Result& result) const {
  const std::string text = protocol::SafeText(result.text, protocol::kMaxText);
  switch (result.code) {
    case AE_INVALID_ARGUMENT:
    case AE_NOT_FOUND:
    case AE_NOT_A_DICTIONARY:
    case AE_DAMAGED_DICTIONARY:
    case AE_LOGIN_FAILED:
    case AE_PERMISSION_DENIED:
    case AE_NOT_A_FOLDER:
    case AE_NOT_SERVED:
    case AE_SERVER_BUSY:
    case AE_INTERNAL_ERROR:
    case AE_DICTIONARY_LOCKED:
      return Error(result.code, "dictserver at " + server_.Name() + ": " + text).Answered();
    // A server that does not take our protocol or TLS settings gave no answer to the request.
    case AE_PROTOCOL_ERROR:
    case AE_TLS_FAILED:
      return Error(result.code, "dictserver at " + server_.Name() + ": " + text);
    default:
      return Broken("an unknown result code " + std::to_string(result.code) + " with the text \"" +
                    text + "\"");
  }
}

std::optional<std::string> RemoteSession::LoginBinding() const {
  if (settings_.channel_binding == ChannelBinding::kDisable) return std::nullopt;
  if (!tls_ && settings_.channel_binding == ChannelBinding::kRequire) {
    throw Error(AE_TLS_FAILED,
                "the login to dictserver at " + server_.Name() +
                    " cannot be bound to a TLS channel (the connection does not use TLS) and "
                    "ace.ini asks for it (ChannelBinding = require); set TLS = verify-full and "
                    "give the server a [TLS] certificate");
  }
  if (!tls_) return std::nullopt;
  if ((server_flags_ & protocol::kChannelBinding) == 0) {
    throw Error(AE_TLS_FAILED,
                "dictserver at " + server_.Name() +
                    " said that it cannot bind the login to the TLS channel, which dictserver "
                    "always can: a man in the middle may have changed its answer, so the login "
                    "was not sent; check the network path to the server");
  }
  // TlsClient has refused every session that cannot bind; only a failed export is left.
  std::optional<std::string> binding = tls_->Binding();
  if (!binding) throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot export the channel binding");
  return binding;
}

// The next size bytes from the server. A read takes whatever has arrived (the hello, a frame's
// header and its body come together), except when the bytes after this answer may belong to
// TLS (exact_reads_).
std::string RemoteSession::Receive(size_t size, Clock::time_point deadline) {
  // An answer is never there right after a request, so the wait comes first, unless TLS holds
  // bytes that no poll would show; the rest of an answer often is there, so it is read first.
  short wait = awaiting_answer_ && (!tls_ || tls_->Idle()) ? POLLIN : 0;
  while (inbox_.size() < size) {
    if (wait != 0 && !WaitFor(socket_.get(), wait, deadline)) throw TimedOut();
    const size_t missing = size - inbox_.size();
    const size_t want = exact_reads_ ? missing : std::max(missing, kReadAhead);
    const size_t at = inbox_.size();
    inbox_.resize(at + want);
    wait = POLLIN;
    const ssize_t n = tls_ ? tls_->Read(inbox_.data() + at, want, &wait)
                           : ::recv(socket_.get(), inbox_.data() + at, want, 0);
    const int error = errno;
    inbox_.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) throw Dropped("the server closed the connection");
    if (n > 0) awaiting_answer_ = false;
    if (n > 0 || error == EINTR) {
      wait = 0;
    } else if (error != EAGAIN && error != EWOULDBLOCK) {
      throw Dropped(base::ErrorText(error));
    }
  }
  std::string bytes = inbox_.substr(0, size);
  inbox_.erase(0, size);
  return bytes;
}

Error RemoteSession::NoAnswer(const std::string& reason) const {
  return Error(AE_SERVER_UNREACHABLE,
               "cannot reach dictserver at " + server_.Name() + ": " + reason, true);
}

Error RemoteSession::TimedOut() const {
  if (!answered_) {
    return NoAnswer("it accepted the connection but did not answer within " +
                    base::Seconds(settings_.reply_timeout) +
                    " (ReplyTimeout); check that dictserver, not another program, listens on "
                    "that port and that it is not overloaded");
  }
  return Error(AE_SERVER_UNREACHABLE, "dictserver at " + server_.Name() +
                                          " stopped answering for " +
                                          base::Seconds(settings_.reply_timeout) +
                                          " (ReplyTimeout) while opening the path; try again, "
                                          "or ask its administrator to check the server");
}

Error RemoteSession::Dropped(const std::string& reason) const {
  if (!answered_) return NoAnswer(reason + " before answering");
  return Error(AE_PROTOCOL_ERROR, "dictserver at " + server_.Name() +
                                      " dropped the session while opening the path (" + reason +
                                      "); its log tells why");
}

std::string RemoteSession::TlsModeName() const {
  static constexpr const char* kNames[] = {"disable", "prefer", "require", "verify-ca",
                                           "verify-full"};
  return kNames[static_cast<int>(settings_.tls)];
}

}  // namespace ace
