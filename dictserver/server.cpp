#include "dictserver/server.h"

#include <limits.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dictionary/scram_server.h"
#include "dictserver/keepalive.h"
#include "dictserver/opening.h"
#include "dictserver/roots.h"
#include "dictserver/server_tls.h"
#include "dictserver/session_stream.h"
#include "dictserver/settings_change.h"
#include "engine/connection.h"
#include "engine/protocol.h"
#include "engine/tls_binding.h"

namespace dictserver {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace protocol = ace::protocol;

// How long a refused session waits for its client to close, so that the refusal is read rather
// than lost to a reset.
constexpr auto kLinger = std::chrono::seconds(1);
// How often connections closed without a word are summed up in the log.
constexpr auto kSummaryInterval = std::chrono::seconds(10);
// Threads for file and SQLite work: enough that one locked dictionary or slow disk does not
// hold up the others, few enough that a flood of requests cannot start a crowd of them.
constexpr unsigned kFileThreads = 4;
// A frame's body is read in pieces of at most this size, each taken from the receive budget
// before it is read: what a client announces costs nothing until it has sent it.
constexpr size_t kPiece = 64 * 1024;
// The bytes of bodies that all sessions together may be receiving (every body read is one from
// a session that has not logged in yet). At least one message of MaxMessage always fits.
constexpr size_t kReceiveBudget = 32 * 1024 * 1024;

enum class Severity { kInfo = 6, kWarning = 4 };

void Log(Severity severity, const std::string& line) {
  std::string out = "<" + std::to_string(static_cast<int>(severity)) + ">" + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);  // one write: lines of threads do not mix
}

// A field of a log line: printable ASCII as it is, the quote and every other byte as \xNN, the
// backslash as \\, so that no field can fake another; cut at kQuotedBytes.
std::string Printable(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.substr(0, protocol::kQuotedBytes)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f || c == '"') {
      out += {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > protocol::kQuotedBytes) out += "...";
  return out;
}

std::string EndpointName(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000);
  return text;
}

std::string OutcomeOf(UNSIGNED32 code) {
  switch (code) {
    case AE_NOT_SERVED:
      return "refused: not served";
    case AE_NOT_FOUND:
      return "failed: not found";
    case AE_NOT_A_DICTIONARY:
      return "failed: not a dictionary";
    case AE_DAMAGED_DICTIONARY:
      return "failed: damaged dictionary";
    case AE_PERMISSION_DENIED:
      return "failed: permission denied";
    case AE_NOT_A_FOLDER:
      return "failed: not a folder";
    case AE_INVALID_ARGUMENT:
      return "failed: invalid path";
    default:
      return "failed: error " + std::to_string(code);
  }
}

// Why no file system could open path, when that can be told from the path alone: it holds a NUL
// byte, a name longer than NAME_MAX or more than PATH_MAX bytes.
std::optional<std::string> PathProblem(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "holds a NUL byte";
  if (path.size() >= PATH_MAX) {
    return "is " + std::to_string(path.size()) + " bytes long, over the " +
           std::to_string(PATH_MAX - 1) + " that a path may have";
  }
  size_t start = 0;
  while (start < path.size()) {
    size_t end = std::min(path.find_first_of("\\/", start), path.size());
    if (end - start > NAME_MAX) {
      return "holds a name of " + std::to_string(end - start) + " bytes, over the " +
             std::to_string(NAME_MAX) + " that a name may have";
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The settings new sessions start with; a session keeps the ones it started with.
struct Settings {
  explicit Settings(const Config& read)
      : config(read),
        roots(read.roots),
        tls(read.tls ? MakeTlsContext(*read.tls) : nullptr) {}  // throws TlsSetupError
  Config config;
  Roots roots;
  std::shared_ptr<asio::ssl::context> tls;  // none without [TLS]
};

// What every worker reads; only the counts and the current settings change.
struct Shared {
  std::shared_ptr<const Settings> Current() {
    std::lock_guard lock(mutex);
    return current;
  }

  std::mutex mutex;  // guards current and per_peer
  std::shared_ptr<const Settings> current;
  std::unordered_map<std::string, size_t> per_peer;  // sessions by peer address
  std::atomic<size_t> sessions{0};
  // Connections over a limit that are being told so. They hold a socket for up to kLinger, so
  // they are capped too (at max_sessions): past that, a connection is closed without a word and
  // only counted in unheard, which the log sums up every kSummaryInterval.
  std::atomic<size_t> refusals{0};
  std::atomic<size_t> unheard{0};
  std::atomic<size_t> receiving{0};  // bytes of bodies being received, within kReceiveBudget
  asio::thread_pool files{kFileThreads};
};

// How an accepted connection is taken in.
enum class Admission { kSession, kServerBusy, kPeerBusy };

// What the file threads found for an open request.
// What a file thread found for a session. A failure crosses threads as its code and text, not as
// the exception: copies of a std::runtime_error share their text through a reference count kept
// inside the C++ library, which ThreadSanitizer cannot see.
struct Lookup {
  struct Failure {
    UNSIGNED32 code;
    std::string text;
  };
  std::optional<Failure> failure;
  std::optional<dictionary::Verifier> verifier;  // for a dictionary
};

class Session;

struct Worker {
  std::unordered_set<Session*> sessions;  // touched only on this worker's thread; outlives context
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy{
      context.get_executor()};
  std::thread thread;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& worker, Shared& shared, std::shared_ptr<const Settings> settings,
          tcp::socket socket, tcp::endpoint peer, Admission admission)
      : worker_(worker),
        shared_(shared),
        settings_(std::move(settings)),
        config_(settings_->config),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        peer_(std::move(peer)),
        admission_(admission),
        started_(Clock::now()) {
    worker_.sessions.insert(this);
  }
  ~Session() {
    worker_.sessions.erase(this);
    GiveBackBuffer();
  }

  // A completion handler that runs f(*this, args...) unless the session has ended; whatever f
  // throws ends this session only, with a line in the log.
  // (Defined before its first use, as its return type is deduced.)
  template <typename F>
  auto Handle(F f) {
    return [self = shared_from_this(), f](auto... args) {
      if (self->ended_) return;
      try {
        f(*self, args...);
      } catch (const std::exception& e) {
        self->Fail(e.what());
      }
    };
  }

  void Start() {
    asio::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    ProbeIdlePeer(stream_.socket().native_handle());
    if (admission_ == Admission::kServerBusy) {
      return Refuse(AE_SERVER_BUSY,
                    "the server has reached its limit of " + std::to_string(config_.max_sessions) +
                        " sessions at once (MaxSessions); try again later, or ask its "
                        "administrator to raise the limit",
                    "refused: session limit");
    }
    if (admission_ == Admission::kPeerBusy) {
      return Refuse(AE_SERVER_BUSY,
                    "the server has reached its limit of " +
                        std::to_string(config_.PerPeerLimit()) +
                        " sessions at once from one address (MaxSessionsPerPeer); close other "
                        "sessions from this address, or ask its administrator to raise the limit",
                    "refused: session limit of the address");
    }
    timer_.expires_after(config_.handshake_timeout);
    timer_.async_wait(Handle([](Session& s, asio::error_code ec) {
      if (ec) return;
      if (!s.lingering_) s.outcome_ = "cut off: handshake timeout";
      s.End();
    }));
    asio::async_read(stream_, asio::buffer(header_, protocol::kHelloSize),
                     Handle([](Session& s, asio::error_code ec, size_t) { s.OnHello(ec); }));
  }

  void Stop() {
    outcome_ += outcome_.empty() ? "closed: server stopping" : ", server stopping";
    End();
  }

 private:
  using Next = void (Session::*)();
  using Handler = void (Session::*)(const std::string& body);

  // What the session waits for next: the handler of its body, and for a body over MaxMessage,
  // what it was and what the client can do.
  struct Expected {
    Handler handler;
    const char* what;
    const char* advice;
  };

  void Fail(const std::string& what) {
    severity_ = Severity::kWarning;
    outcome_ = "failed: unexpected error (" + what + ")";
    End();
  }

  void OnHello(asio::error_code ec) {
    if (ec) return Dropped();
    std::optional<uint16_t> version =
        protocol::ParseHello(std::string_view(header_.data(), protocol::kHelloSize));
    if (!version) {
      outcome_ = "closed: not the dictserver protocol";
      return End();
    }
    if (*version != protocol::kVersion) {
      return Refuse(AE_PROTOCOL_ERROR,
                    "this server speaks protocol version " + std::to_string(protocol::kVersion) +
                        " only; install matching versions of the engine and dictserver",
                    "refused: protocol version " + std::to_string(*version));
    }
    ReadFrame({&Session::OnFirst, "an open request", "use a shorter path"});
  }

  // The first message: an offer of TLS, or the request itself in clear.
  void OnFirst(const std::string& body) {
    if (protocol::TypeOf(body) != protocol::Type::kTls) return OnOpen(body);
    std::optional<uint32_t> client_flags = protocol::DecodeTls(body);
    if (!client_flags) return Malformed();
    const bool tls = settings_->tls && (*client_flags & protocol::kTls) != 0;
    Send(protocol::EncodeTls(tls ? protocol::kTls | protocol::kChannelBinding : 0),
         tls ? &Session::StartTls : &Session::ReadOpen);
  }

  void StartTls() {
    stream_.StartTls(settings_->tls, Handle([](Session& s, asio::error_code ec) {
                       if (ec) {
                         s.outcome_ = "closed: TLS handshake failed (" + ec.message() + ")";
                         return s.End();
                       }
                       s.binding_ = ace::TlsExporterBinding(s.stream_.native_tls());
                       s.ReadOpen();
                     }));
  }

  void ReadOpen() { ReadFrame({&Session::OnOpen, "an open request", "use a shorter path"}); }

  void OnOpen(const std::string& body) {
    std::optional<protocol::Open> open = protocol::DecodeOpen(body);
    if (!open) return Malformed();
    path_ = std::move(open->path);
    user_ = std::move(open->user);
    client_first_ = std::move(open->sasl);
    if (std::optional<std::string> problem = PathProblem(path_)) {
      return Refuse(AE_INVALID_ARGUMENT, "path \"" + path_ + "\" " + *problem + "; check the path",
                    "failed: invalid path");
    }
    LookUp();
  }

  // Resolves the path and reads what it names on a file thread, then goes on with OnLookedUp on
  // this session's own thread. The work guard keeps this worker running until the answer is in.
  void LookUp() {
    asio::post(shared_.files, [self = shared_from_this(),
                               home = asio::make_work_guard(stream_.get_executor())]() mutable {
      Lookup found;
      try {
        Placed resolved = self->settings_->roots.Resolve(self->path_);
        if (ace::NamesDictionary(self->path_)) {
          found.verifier = VerifierFor(self->path_, resolved, self->user_);
        } else {
          CheckFolder(self->path_, resolved);
        }
      } catch (const ace::Error& e) {
        found.failure = Lookup::Failure{e.code(), e.what()};
      } catch (const std::exception& e) {
        found.failure =
            Lookup::Failure{AE_INTERNAL_ERROR, std::string("the server failed (") + e.what() +
                                                   "); try again, or ask its administrator"};
      }
      auto next = self->Handle([found = std::move(found)](Session& s) { s.OnLookedUp(found); });
      // The session may have ended meanwhile: its last reference must go on its own thread (with
      // next), where its worker's list of sessions lives, never here.
      self.reset();
      asio::post(home.get_executor(), std::move(next));
    });
  }

  void OnLookedUp(const Lookup& found) {
    if (found.failure) {
      const ace::Error error(found.failure->code, found.failure->text);
      return Refuse(error.code(), error.what(), Outcome(error));
    }
    if (!found.verifier) return Accept("");
    if (user_.empty() || client_first_.empty()) return LoginFailed();
    scram_ = std::make_unique<dictionary::ScramServer>(*found.verifier, binding_);
    std::string why;
    std::optional<std::string> server_first = scram_->Start(client_first_, &why);
    const dictionary::BindingFlag flag = dictionary::BindingFlagOf(client_first_);
    if (!server_first && !why.empty() &&
        (flag == dictionary::BindingFlag::kTlsExporter ||
         flag == dictionary::BindingFlag::kCouldButNot)) {
      return Refuse(AE_TLS_FAILED, why, "refused: channel binding does not fit this session");
    }
    if (!server_first && !why.empty()) {
      return Refuse(AE_PROTOCOL_ERROR, why, "closed: a login the server does not take");
    }
    if (!server_first) return Malformed();
    Send(protocol::EncodeSasl(*server_first), &Session::ReadProof);
  }

  static std::string Outcome(const ace::Error& error) {
    if (error.code() == AE_INTERNAL_ERROR) return "failed: " + std::string(error.what());
    return OutcomeOf(error.code());
  }

  void ReadProof() {
    ReadFrame({&Session::OnProof, "a login message", "check that the engine and dictserver match"});
  }

  void OnProof(const std::string& body) {
    std::optional<std::string> client_final = protocol::DecodeSasl(body);
    if (!client_final) return Malformed();
    std::optional<std::string> server_final = scram_->Finish(*client_final);
    scram_.reset();
    if (!server_final) return LoginFailed();
    Accept(*server_final);
  }

  void Accept(const std::string& server_final) {
    timer_.cancel();
    established_ = true;
    outcome_ = "ok";
    path_ = path_.substr(0, protocol::kQuotedBytes + 1);  // only ever logged now, and cut there
    client_first_ = std::string();
    // A session without a login would otherwise hold a place for as long as its peer likes;
    // one with a login stays, as a window keeps its connection until the next check.
    if (server_final.empty()) {
      timer_.expires_after(config_.idle_timeout);
      timer_.async_wait(Handle([](Session& s, asio::error_code ec) {
        if (ec) return;
        s.outcome_ =
            "ok, then closed: idle for " + Seconds(s.config_.idle_timeout) + " (IdleTimeout)";
        s.End();
      }));
    }
    Send(protocol::EncodeResult({AE_SUCCESS, "", server_final}), &Session::WaitForGoodbye);
  }

  void WaitForGoodbye() {
    ReadFrame({&Session::OnGoodbye, "a message", "check that the engine and dictserver match"});
  }

  void OnGoodbye(const std::string& body) {
    outcome_ = protocol::IsGoodbye(body) ? "ok, goodbye" : "ok, then closed: message out of place";
    End();
  }

  void LoginFailed() { Refuse(AE_LOGIN_FAILED, LoginFailedText(path_, user_), "failed: login"); }

  void Malformed() {
    Refuse(AE_PROTOCOL_ERROR,
           "the server received a malformed message; check that the engine "
           "and dictserver match",
           "closed: malformed message");
  }

  // Reads one frame and hands its body to expected.handler.
  void ReadFrame(Expected expected) {
    asio::async_read(
        stream_, asio::buffer(header_, protocol::kFrameHeaderSize),
        Handle([expected](Session& s, asio::error_code ec, size_t) {
          if (ec) return s.Dropped();
          uint32_t size =
              protocol::BodyLength(std::string_view(s.header_.data(), protocol::kFrameHeaderSize));
          uint32_t limit = s.config_.max_message;
          if (size == 0) {
            return s.Refuse(AE_PROTOCOL_ERROR,
                            "the server received an empty message, which the protocol does not "
                            "have; check that the engine and dictserver match",
                            "closed: empty message");
          }
          if (size > limit) {
            return s.Refuse(AE_PROTOCOL_ERROR,
                            std::string(expected.what) + " of " + std::to_string(size) +
                                " bytes is over this server's limit of " + std::to_string(limit) +
                                " bytes (MaxMessage); " + expected.advice,
                            "closed: message of " + std::to_string(size) + " bytes");
          }
          s.body_.clear();
          s.body_size_ = size;
          s.ReadBody(expected);
        }));
  }

  // Reads the rest of a body, a piece at a time, each taken from the receive budget first.
  void ReadBody(Expected expected) {
    if (body_.size() == body_size_) {
      std::string body = std::exchange(body_, std::string());
      GiveBackBuffer();
      return (this->*expected.handler)(body);
    }
    size_t piece = std::min(body_size_ - body_.size(), kPiece);
    size_t budget = std::max<size_t>(kReceiveBudget, config_.max_message);
    if (shared_.receiving.fetch_add(piece) + piece > budget) {
      shared_.receiving.fetch_sub(piece);
      return Refuse(AE_SERVER_BUSY,
                    "the server is receiving too many large messages at once; try again later",
                    "refused: receive budget");
    }
    buffered_ += piece;
    size_t at = body_.size();
    body_.resize(at + piece);
    asio::async_read(stream_, asio::buffer(body_.data() + at, piece),
                     Handle([expected](Session& s, asio::error_code ec, size_t) {
                       if (ec) return s.Dropped();
                       s.ReadBody(expected);
                     }));
  }

  void GiveBackBuffer() {
    shared_.receiving.fetch_sub(std::exchange(buffered_, 0));
    body_ = std::string();
  }

  // Sends bytes, our hello first if it has not gone out yet, then goes on with next.
  void Send(const std::string& bytes, Next next) {
    out_ = hello_sent_ ? bytes : protocol::Hello() + bytes;
    hello_sent_ = true;
    asio::async_write(stream_, asio::buffer(out_),
                      Handle([next](Session& s, asio::error_code ec, size_t) {
                        s.out_ = std::string();
                        if (ec) return s.Dropped();
                        (s.*next)();
                      }));
  }

  // Answers with an error, then waits for the client to close. The path and user that the text
  // quotes are cut and made safe, so that the answer always fits the client's limit.
  void Refuse(UNSIGNED32 code, std::string text, const std::string& outcome) {
    for (const std::string* quoted : {&path_, &user_}) {
      const std::string safe = protocol::SafeText(*quoted, protocol::kQuotedBytes);
      if (safe == *quoted) continue;
      const std::string whole = "\"" + *quoted + "\"";
      for (size_t at = text.find(whole); at != std::string::npos;
           at = text.find(whole, at + safe.size() + 2)) {
        text.replace(at, whole.size(), "\"" + safe + "\"");
      }
    }
    outcome_ = outcome;
    Send(protocol::EncodeResult({code, protocol::SafeText(text, protocol::kMaxText), ""}),
         &Session::Linger);
  }

  void Linger() {
    lingering_ = true;
    asio::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    timer_.expires_after(kLinger);
    timer_.async_wait(Handle([](Session& s, asio::error_code ec) {
      if (!ec) s.End();
    }));
    Drain();
  }

  void Drain() {
    // What a refused client still sends is read and dropped, into one buffer for all sessions.
    static thread_local std::array<char, 4096> discard;
    stream_.async_read_some(asio::buffer(discard),
                            Handle([](Session& s, asio::error_code ec, size_t) {
                              if (ec) return s.End();
                              s.Drain();
                            }));
  }

  void Dropped() {
    if (established_) {
      outcome_ = "ok, connection dropped";
    } else if (!lingering_) {
      outcome_ = "closed: connection dropped during the handshake";
    }
    End();
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    if (admission_ == Admission::kSession) {
      shared_.sessions.fetch_sub(1);
      std::lock_guard lock(shared_.mutex);
      auto peer = shared_.per_peer.find(peer_.address().to_string());
      if (peer != shared_.per_peer.end() && --peer->second == 0) shared_.per_peer.erase(peer);
    } else {
      shared_.refusals.fetch_sub(1);
    }
    asio::error_code ec;
    timer_.cancel();
    stream_.socket().close(ec);
    scram_.reset();
    GiveBackBuffer();
    std::chrono::duration<double> duration = Clock::now() - started_;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3fs", duration.count());
    const std::string tls = stream_.TlsVersion();
    Log(severity_, "peer=" + EndpointName(peer_) + " tls=" + (tls.empty() ? "no" : tls) +
                       " path=\"" + Printable(path_) + "\" user=\"" + Printable(user_) +
                       "\" outcome=\"" + Printable(outcome_) + "\" duration=" + seconds);
  }

  Worker& worker_;
  Shared& shared_;
  const std::shared_ptr<const Settings> settings_;
  const Config& config_;
  SessionStream stream_;
  asio::steady_timer timer_;
  const tcp::endpoint peer_;
  const Admission admission_;
  const Clock::time_point started_;
  std::array<char, protocol::kHelloSize> header_{};
  std::string body_;
  size_t body_size_ = 0;
  size_t buffered_ = 0;  // taken from the receive budget
  std::string out_;
  std::string path_;
  std::string user_;
  std::string client_first_;
  std::string outcome_;
  Severity severity_ = Severity::kInfo;
  std::unique_ptr<dictionary::ScramServer> scram_;
  std::optional<std::string> binding_;  // over TLS that can bind
  bool hello_sent_ = false;
  bool established_ = false;
  bool lingering_ = false;
  bool ended_ = false;
};

}  // namespace

struct Server::Impl {
  Impl(const Config& config, std::string file)
      : settings_file(std::move(file)),
        acceptor(main),
        signals(main, SIGINT, SIGTERM, SIGHUP),
        accept_pause(main),
        summary(main) {
    shared.current = std::make_shared<Settings>(config);
    tcp::endpoint endpoint(asio::ip::make_address(config.listen), config.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
  }

  void Accept() {
    if (stopping) return;
    Worker& worker = *workers[next_worker++ % workers.size()];
    acceptor.async_accept(worker.context, [this, &worker](asio::error_code ec, tcp::socket socket) {
      if (stopping) return;
      if (ec) {
        // Out of file descriptors or memory: pause rather than spin, and keep serving the
        // sessions already open.
        Log(Severity::kWarning,
            "dictserver: accept failed (" + ec.message() + "); retrying in 100 ms");
        accept_pause.expires_after(std::chrono::milliseconds(100));
        accept_pause.async_wait([this](asio::error_code ec) {
          if (!ec) Accept();
        });
        return;
      }
      Admit(worker, std::move(socket));
      Accept();
    });
  }

  void Admit(Worker& worker, tcp::socket socket) {
    asio::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    std::shared_ptr<const Settings> settings = shared.Current();
    const Config& config = settings->config;
    Admission admission = Admission::kSession;
    {
      std::lock_guard lock(shared.mutex);
      size_t& from_peer = shared.per_peer[peer.address().to_string()];
      if (from_peer >= config.PerPeerLimit()) {
        admission = Admission::kPeerBusy;
      } else if (shared.sessions.fetch_add(1) >= config.max_sessions) {
        shared.sessions.fetch_sub(1);
        admission = Admission::kServerBusy;
      } else {
        ++from_peer;
      }
      if (from_peer == 0) shared.per_peer.erase(peer.address().to_string());
    }
    if (admission != Admission::kSession && shared.refusals.fetch_add(1) >= config.max_sessions) {
      shared.refusals.fetch_sub(1);
      shared.unheard.fetch_add(1);
      socket.close(ec);
      return;
    }
    asio::post(worker.context, [this, &worker, settings = std::move(settings),
                                socket = std::move(socket), peer, admission]() mutable {
      try {
        std::make_shared<Session>(worker, shared, std::move(settings), std::move(socket), peer,
                                  admission)
            ->Start();
      } catch (const std::exception& e) {
        Log(Severity::kWarning, "dictserver: cannot start a session with " + EndpointName(peer) +
                                    " (" + e.what() + ")");
      }
    });
  }

  // One line for the connections closed without a word since the last one, if there were any.
  void SumUpUnheard() {
    if (size_t unheard = shared.unheard.exchange(0); unheard != 0) {
      Log(Severity::kWarning,
          "dictserver: closed " + std::to_string(unheard) +
              " connections without a word, as sessions and refusals were at their limits; if "
              "this is not an attack, raise MaxSessions");
    }
  }

  void SumUpEvery() {
    summary.expires_after(kSummaryInterval);
    summary.async_wait([this](asio::error_code ec) {
      if (ec) return;
      SumUpUnheard();
      SumUpEvery();
    });
  }

  void WaitForSignal() {
    signals.async_wait([this](asio::error_code ec, int signal) {
      if (ec) return;
      if (signal == SIGHUP) {
        Reload();
        return WaitForSignal();
      }
      Stop(signal);
    });
  }

  // Reads the settings file on a file thread, then takes it in on the main thread.
  void Reload() {
    asio::post(shared.files, [this, home = asio::make_work_guard(main)] {
      std::vector<std::string> errors;
      Config config = LoadConfig(settings_file, &errors);
      // The certificate and key are read again too, so that a renewed one needs no restart.
      std::shared_ptr<Settings> next;
      try {
        if (errors.empty()) next = std::make_shared<Settings>(config);
      } catch (const std::exception& e) {
        errors.push_back(settings_file + ": " + e.what());
      }
      asio::post(home.get_executor(), [this, config = std::move(config), errors = std::move(errors),
                                       next = std::move(next)]() mutable {
        if (stopping) return;
        if (!errors.empty()) {
          std::string why;
          for (const std::string& error : errors) why += (why.empty() ? "" : " | ") + error;
          Log(Severity::kWarning, "dictserver: SIGHUP: the settings stay as they were, as " +
                                      settings_file + " has errors: " + why);
          return;
        }
        std::lock_guard lock(shared.mutex);
        Log(Severity::kInfo,
            "dictserver: SIGHUP: read " + settings_file +
                " again: " + DescribeChanges(shared.current->config, config) +
                (config.tls ? "; " + DescribeCertificate(*config.tls) : std::string()));
        shared.current = std::move(next);
      });
    });
  }

  void Stop(int signal) {
    Log(Severity::kInfo, std::string("dictserver: stopping on ") +
                             (signal == SIGINT ? "SIGINT" : "SIGTERM") + ", closing every session");
    stopping = true;
    asio::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    summary.cancel();
    signals.cancel();
    SumUpUnheard();
    for (auto& worker : workers) {
      asio::post(worker->context, [&worker = *worker] {
        std::vector<std::shared_ptr<Session>> open;
        for (Session* session : worker.sessions) open.push_back(session->shared_from_this());
        for (auto& session : open) session->Stop();
      });
      worker->busy.reset();
    }
  }

  // A worker's event loop; a failure that escapes a session's own handling is logged and the
  // loop goes on with the other sessions.
  static void Serve(asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        Log(Severity::kWarning,
            std::string("dictserver: a session failed (") + e.what() + "); the others go on");
      }
    }
  }

  Shared shared;
  const std::string settings_file;
  asio::io_context main{1};
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer accept_pause;
  asio::steady_timer summary;
  std::vector<std::unique_ptr<Worker>> workers;
  size_t next_worker = 0;
  bool stopping = false;  // touched only on the main thread
};

Server::Server(const Config& config, std::string settings_file)
    : impl_(std::make_unique<Impl>(config, std::move(settings_file))) {}

Server::~Server() = default;

std::string Server::ListeningOn() const { return EndpointName(impl_->acceptor.local_endpoint()); }

void Server::Run() {
  impl_->WaitForSignal();
  for (auto& worker : impl_->workers) {
    worker->thread = std::thread([&context = worker->context] { Impl::Serve(context); });
  }
  impl_->Accept();
  impl_->SumUpEvery();
  Impl::Serve(impl_->main);
  for (auto& worker : impl_->workers) worker->thread.join();
  impl_->shared.files.join();
}

}  // namespace dictserver
