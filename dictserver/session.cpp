#include "dictserver/session.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "dictionary/scram_server.h"
#include "dictionary/unknown_users.h"
#include "dictserver/log.h"
#include "dictserver/metrics.h"
#include "dictserver/opening.h"
#include "dictserver/refusals.h"
#include "dictserver/session_stream.h"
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
// A body is read into room for at most what has arrived of it so far (this much at first), so
// that its memory follows the bytes received and never the size announced.
constexpr size_t kFirstRoom = size_t{4} * 1024;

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

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& worker, Shared& shared, std::shared_ptr<const Settings> settings,
          tcp::socket socket, tcp::endpoint peer, Place place, std::shared_ptr<SessionSlot> slot)
      : worker_(worker),
        shared_(shared),
        settings_(std::move(settings)),
        config_(settings_->config),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        message_timer_(stream_.get_executor()),
        peer_(std::move(peer)),
        place_(std::move(place)),
        slot_(std::move(slot)),
        started_(Clock::now()) {
    worker_.sessions.insert(this);
    Metrics::Process().SessionStarted();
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
    if (place_.admission != Admission::kSession) {
      const bool per_peer = place_.admission == Admission::kPeerBusy;
      return Refuse(
          SessionLimit(per_peer ? config_.PerPeerLimit() : config_.max_sessions, per_peer));
    }
    timer_.expires_after(config_.handshake_timeout);
    timer_.async_wait(Handle([](Session& s, asio::error_code cancelled) {
      if (cancelled) return;
      if (!s.lingering_) s.outcome_ = "cut off: handshake timeout";
      s.End();
    }));
    asio::async_read(stream_, asio::buffer(header_, protocol::kHelloSize),
                     Handle([](Session& s, asio::error_code read, size_t) { s.OnHello(read); }));
  }

  void Stop() {
    outcome_ += outcome_.empty() ? "closed: server stopping" : ", server stopping";
    End();
  }

  // Ends the session for a newer connection, as the server is full (see admission.h).
  void Displaced() {
    if (ended_) return;
    if (!lingering_) outcome_ = "cut off: displaced by a newer connection (MaxSessions)";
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
      return Refuse(ProtocolVersion(*version));
    }
    ReadFrame({&Session::OnFirst, "an open request", "use a shorter path"});
  }

  // The first message: an offer of TLS, or the request itself in clear. Binding is offered to a
  // client that offers it (one that never binds is not refused for "n"). With ClientCA nothing
  // but TLS is taken, and a request in clear is refused unread: no path or user is decoded.
  void OnFirst(const std::string& body) {
    const bool offer = protocol::TypeOf(body) == protocol::Type::kTls;
    const std::optional<uint32_t> flags = offer ? protocol::DecodeTls(body) : std::nullopt;
    if (offer && !flags) return Malformed();
    const bool tls = settings_->tls && flags && (*flags & protocol::kTls) != 0;
    if (!tls && config_.tls && !config_.tls->client_ca.empty()) {
      return Refuse(NoClientCertificate());
    }
    if (!offer) return OnOpen(body);
    if (!tls && (*flags & protocol::kEarlyTlsHello) != 0) {
      return Send(protocol::EncodeTls(protocol::kEarlyTlsHello), &Session::DropEarlyTlsHello);
    }
    binding_offered_ = tls && (*flags & protocol::kChannelBinding) != 0;
    Send(protocol::EncodeTls(
             tls ? protocol::kTls | (binding_offered_ ? protocol::kChannelBinding : 0) : 0),
         tls ? &Session::StartTls : &Session::ReadOpen);
  }

  // TLS 1.2 without the extended master secret is refused before anything is read over it: no
  // client of ours speaks it, and a login over it could not be bound (tls_binding.h).
  void StartTls() {
    handshake_ = std::make_unique<HandshakeSlot>(shared_, config_, place_.peer);
    if (handshake_->refusal() == HandshakeSlot::Refusal::kPeerBusy) {
      outcome_ = "closed: TLS handshakes in progress from the address at their limit (" +
                 std::to_string(HandshakesPerPeer(config_)) + ", a quarter of MaxSessionsPerPeer)";
      return End();
    }
    if (handshake_->refusal() == HandshakeSlot::Refusal::kBudgetSpent) {
      outcome_ = "closed: receive budget (TLS handshakes)";
      return End();
    }
    stream_.StartTls(settings_->tls, Handle([](Session& s, asio::error_code ec) {
                       s.handshake_.reset();
                       if (ec) {
                         s.outcome_ = "closed: TLS handshake failed (" + ec.message() + ")";
                         return s.End();
                       }
                       SSL* ssl = s.stream_.native_tls();
                       Metrics::Process().TlsHandshake(SSL_session_reused(ssl) == 1);
                       if (!ace::CanBind(ssl)) return s.Refuse(NoExtendedMasterSecret());
                       if (s.binding_offered_) s.binding_ = ace::TlsExporterBinding(ssl);
                       s.ReadOpen();
                     }));
  }

  // Without TLS, the TLS hello sent with the offer is read and dropped (engine/protocol.h); the
  // request follows in clear. It is within the room of a message, read within MessageTimeout.
  void DropEarlyTlsHello() {
    asio::async_read(stream_, asio::buffer(header_, protocol::kTlsRecordHeaderSize),
                     Handle([](Session& s, asio::error_code ec, size_t) {
                       if (ec) return s.Dropped();
                       std::optional<size_t> size = protocol::EarlyTlsHelloBody(
                           std::string_view(s.header_.data(), protocol::kTlsRecordHeaderSize));
                       if (!size) return s.Malformed();
                       s.body_.resize(*size);
                       s.StartMessageTimer();
                       asio::async_read(s.stream_, asio::buffer(s.body_),
                                        s.Handle([](Session& t, asio::error_code read, size_t) {
                                          t.StopMessageTimer();
                                          t.body_ = std::string();
                                          if (read) return t.Dropped();
                                          t.ReadOpen();
                                        }));
                     }));
  }

  void ReadOpen() { ReadFrame({&Session::OnOpen, "an open request", "use a shorter path"}); }

  void OnOpen(const std::string& body) {
    std::optional<protocol::Open> open = protocol::DecodeOpen(body);
    if (!open) return Malformed();
    path_ = std::move(open->path);
    user_ = std::move(open->user);
    client_first_ = std::move(open->sasl);
    asked_login_ = ace::NamesDictionary(path_);
    if (std::optional<std::string> problem = PathProblem(path_)) {
      return Refuse({AE_INVALID_ARGUMENT,
                     "path " + base::Quoted(path_) + " " + *problem + "; check the path",
                     "failed: invalid path"});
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
      return Refuse({error.code(), error.what(), Outcome(error)});
    }
    if (!found.verifier) return Accept("");
    if (user_.empty() || client_first_.empty()) return LoginFailed();
    scram_ = std::make_unique<dictionary::ScramServer>(*found.verifier, binding_);
    if (std::optional<std::string> mismatch = scram_->FlagMismatch(client_first_)) {
      return Refuse(BindingStripped(*mismatch));
    }
    std::string why;
    std::optional<std::string> server_first = scram_->Start(client_first_, &why);
    if (!server_first && !why.empty()) {
      return Refuse({AE_PROTOCOL_ERROR, why, "closed: a login the server does not take"});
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
    if (scram_->BindingDiffers(*client_final)) return Refuse(BindingDiffers());
    std::optional<std::string> server_final = scram_->Finish(*client_final);
    scram_.reset();
    if (!server_final) return LoginFailed();
    Accept(*server_final);
  }

  void Accept(const std::string& server_final) {
    if (!KeepPlace(shared_, place_)) return Displaced();
    answered_ = Clock::now();
    timer_.cancel();
    established_ = true;
    outcome_ = "ok";
    // Only ever logged now, and cut there.
    if (path_.size() > protocol::kQuotedBytes + 1) path_.resize(protocol::kQuotedBytes + 1);
    client_first_ = std::string();
    // Nothing but the goodbye follows, so that a session would otherwise hold its place for as
    // long as its peer likes. One with a login may stay longer, as a window keeps its connection
    // until the next check.
    const bool login = !server_final.empty();
    timer_.expires_after(login ? config_.login_idle_timeout : config_.idle_timeout);
    timer_.async_wait(Handle([login](Session& s, asio::error_code ec) {
      if (ec) return;
      s.outcome_ = "ok, then closed: idle for " +
                   (login ? Seconds(s.config_.login_idle_timeout) + " (LoginIdleTimeout)"
                          : Seconds(s.config_.idle_timeout) + " (IdleTimeout)");
      s.End();
    }));
    Send(protocol::EncodeResult({AE_SUCCESS, "", server_final}), &Session::WaitForGoodbye);
  }

  void WaitForGoodbye() {
    ReadFrame({&Session::OnGoodbye, "a message", "check that the engine and dictserver match"});
  }

  void OnGoodbye(const std::string& body) {
    outcome_ = protocol::IsGoodbye(body) ? "ok, goodbye" : "ok, then closed: message out of place";
    End();
  }

  void LoginFailed() {
    answered_ = Clock::now();
    Refuse({AE_LOGIN_FAILED, dictionary::LoginFailedText(user_, base::Quoted(path_)),
            "failed: login"});
  }

  void Malformed() { Refuse(dictserver::Malformed()); }

  // Reads one frame and hands its body to expected.handler.
  void ReadFrame(Expected expected) {
    asio::async_read(stream_, asio::buffer(header_, protocol::kFrameHeaderSize),
                     Handle([expected](Session& s, asio::error_code ec, size_t) {
                       if (ec) return s.Dropped();
                       uint32_t size = protocol::BodyLength(
                           std::string_view(s.header_.data(), protocol::kFrameHeaderSize));
                       uint32_t limit = s.config_.max_message;
                       if (size == 0) return s.Refuse(EmptyMessage());
                       if (size > limit)
                         return s.Refuse(OverLimit(expected.what, size, limit, expected.advice));
                       s.body_.clear();
                       s.body_size_ = size;
                       s.StartMessageTimer();
                       s.ReadBody(expected);
                     }));
  }

  // A message's last byte is due within MessageTimeout of its header, so that a partial message
  // is never held for long, whatever state the session is in.
  void StartMessageTimer() {
    message_timer_.expires_after(config_.message_timeout);
    message_timer_.async_wait(Handle([](Session& s, asio::error_code) {
      if (s.message_timer_.expiry() > Clock::now()) return;  // stopped, or started again
      s.outcome_ = "cut off: a message unfinished after " + Seconds(s.config_.message_timeout) +
                   " (MessageTimeout)";
      s.End();
    }));
  }

  void StopMessageTimer() { message_timer_.expires_at(Clock::time_point::max()); }

  // Reads the rest of a body as its bytes arrive; past kFreeBytes, they are taken from the
  // receive budget (see receive_budget.h).
  void ReadBody(Expected expected) {
    if (body_.size() == body_size_) {
      StopMessageTimer();
      std::string body = std::exchange(body_, std::string());
      GiveBackBuffer();
      return (this->*expected.handler)(body);
    }
    const size_t at = body_.size();
    body_.resize(at + std::min(body_size_ - at, std::max(kFirstRoom, at)));
    stream_.async_read_some(
        asio::buffer(body_.data() + at, body_.size() - at),
        Handle([expected, at](Session& s, asio::error_code ec, size_t received) {
          s.body_.resize(at + received);
          if (ec) return s.Dropped();
          const size_t owed = s.body_.size() > kFreeBytes ? s.body_.size() - kFreeBytes : 0;
          if (!s.shared_.receiving.Take(s.place_.peer, owed - s.buffered_, s.config_.max_message)) {
            s.StopMessageTimer();
            s.GiveBackBuffer();
            return s.Refuse(BudgetSpent());
          }
          s.buffered_ = owed;
          s.ReadBody(expected);
        }));
  }

  void GiveBackBuffer() {
    shared_.receiving.GiveBack(place_.peer, std::exchange(buffered_, 0));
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
  void Refuse(Refusal refusal) {
    for (const std::string* quoted : {&path_, &user_}) {
      const std::string safe = protocol::SafeText(*quoted, protocol::kQuotedBytes);
      if (safe == *quoted) continue;
      const std::string whole = "\"" + *quoted + "\"";
      for (size_t at = refusal.text.find(whole); at != std::string::npos;
           at = refusal.text.find(whole, at + safe.size() + 2)) {
        refusal.text.replace(at, whole.size(), base::Quoted(safe));
      }
    }
    outcome_ = refusal.outcome;
    Send(protocol::EncodeResult(
             {refusal.code, protocol::SafeText(refusal.text, protocol::kMaxText), ""}),
         &Session::Linger);
  }

  void Linger() {
    lingering_ = true;
    // Its answer is out: a refusal may now make room for a newer one.
    if (place_.admission != Admission::kSession)
      MakeDisplaceable(shared_, place_, DisplaceLater(worker_, slot_));
    stream_.ShutdownSend();
    timer_.expires_after(kLinger);
    timer_.async_wait(Handle([](Session& s, asio::error_code cancelled) {
      if (!cancelled) s.End();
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
    Release(shared_, place_);
    timer_.cancel();
    message_timer_.cancel();
    stream_.Close();
    scram_.reset();
    GiveBackBuffer();
    std::chrono::duration<double> duration = Clock::now() - started_;
    Metrics::Process().SessionEnded(outcome_, asked_login_,
                                    answered_ ? *answered_ - started_ : Clock::duration::zero());
    Log(severity_, SessionLine{peer_, stream_.TlsVersion(), path_, user_, outcome_, duration});
  }

  Worker& worker_;
  Shared& shared_;
  const std::shared_ptr<const Settings> settings_;
  const Config& config_;
  SessionStream stream_;
  asio::steady_timer timer_;
  asio::steady_timer message_timer_;  // from a message's header to its last byte
  const tcp::endpoint peer_;
  const Place place_;
  const std::shared_ptr<SessionSlot> slot_;
  const Clock::time_point started_;
  std::optional<Clock::time_point> answered_;  // when a login or folder open was answered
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
  std::unique_ptr<HandshakeSlot> handshake_;  // while TLS's handshake runs
  bool binding_offered_ = false;              // in the answer to the client's offer of TLS
  std::optional<std::string> binding_;        // over TLS, when binding was offered
  bool asked_login_ = false;                  // the request named a dictionary
  bool hello_sent_ = false;
  bool established_ = false;
  bool lingering_ = false;
  bool ended_ = false;
};

std::function<void()> DisplaceLater(Worker& worker, std::shared_ptr<SessionSlot> slot) {
  return [&worker, slot = std::move(slot)] {
    asio::post(worker.context, [slot] {
      slot->displaced = true;
      if (std::shared_ptr<Session> session = slot->session.lock()) session->Displaced();
    });
  };
}

void StartSession(Worker& worker, Shared& shared, std::shared_ptr<const Settings> settings,
                  tcp::socket socket, tcp::endpoint peer, Place place,
                  const std::shared_ptr<SessionSlot>& slot) {
  auto session = std::make_shared<Session>(worker, shared, std::move(settings), std::move(socket),
                                           std::move(peer), std::move(place), slot);
  slot->session = session;
  if (slot->displaced) return session->Displaced();
  session->Start();
}

void StopSessions(Worker& worker) {
  std::vector<std::shared_ptr<Session>> open;
  open.reserve(worker.sessions.size());
  for (Session* session : worker.sessions) open.push_back(session->shared_from_this());
  for (auto& session : open) session->Stop();
}

}  // namespace dictserver
