#include "dictserver/session.h"

#include <asio.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "dictionary/unknown_users.h"
#include "dictserver/frame_reader.h"
#include "dictserver/handshake_slot.h"
#include "dictserver/log.h"
#include "dictserver/metrics.h"
#include "dictserver/opening.h"
#include "dictserver/refusals.h"
#include "dictserver/session_stream.h"
#include "protocol/error.h"
#include "protocol/path.h"
#include "protocol/tls_binding.h"
#include "protocol/wire.h"
#include "scram/server.h"

namespace dictserver {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace protocol = ace::protocol;

// How long a refused session waits for its client to close, so that the refusal is read rather
// than lost to a reset.
constexpr auto kLinger = std::chrono::seconds(1);

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& worker, ServerState& shared, std::shared_ptr<const Settings> settings,
          tcp::socket socket, tcp::endpoint peer, Place place, std::shared_ptr<SessionSlot> slot)
      : worker_(worker),
        shared_(shared),
        settings_(std::move(settings)),
        config_(settings_->config),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        peer_(std::move(peer)),
        place_(std::move(place)),
        reader_(stream_, shared_.receiving, place_.peer, config_),
        slot_(std::move(slot)),
        started_(Clock::now()) {
    worker_.sessions.insert(this);
    Metrics::Process().SessionStarted();
  }
  ~Session() {
    worker_.sessions.erase(this);
    --worker_.load;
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
    reader_.ReadHello(shared_from_this(), Handle([](Session& s, const FrameEnd& end) {
                        if (end.kind != FrameEnd::Kind::kBody) return s.Dropped();
                        s.OnHello();
                      }));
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
    FrameReader::Expected frame;
  };

  void Fail(const std::string& what) {
    severity_ = Severity::kWarning;
    outcome_ = "failed: unexpected error (" + what + ")";
    End();
  }

  void OnHello() {
    std::optional<uint16_t> version = protocol::ParseHello(reader_.hello());
    if (!version) {
      outcome_ = "closed: not the dictserver protocol";
      return End();
    }
    if (*version != protocol::kVersion) {
      return Refuse(ProtocolVersion(*version));
    }
    ReadFrame({&Session::OnFirst, {"an open request", "use a shorter path"}});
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
    if (!tls) return Send(protocol::EncodeTls(0), &Session::ReadOpen);
    binding_offered_ = (*flags & protocol::kChannelBinding) != 0;
    StartTls(
        protocol::EncodeTls(protocol::kTls | (binding_offered_ ? protocol::kChannelBinding : 0)));
  }

  // The answer goes with the server's first flight. TLS 1.2 without the extended master secret
  // is refused before anything is read over it: no client of ours speaks it (tls_binding.h).
  void StartTls(const std::string& answer) {
    handshake_ = std::make_unique<HandshakeSlot>(shared_, config_, place_.peer);
    if (handshake_->refusal() != HandshakeSlot::Refusal::kNone) {
      outcome_ = handshake_->refusal_outcome();
      return Send(answer, &Session::End);
    }
    stream_.StartTls(settings_->tls, WithHello(answer), Handle([](Session& s, asio::error_code ec) {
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

  // Without TLS, the TLS hello sent with the offer is read and dropped; the request follows in
  // clear.
  void DropEarlyTlsHello() {
    reader_.ReadAhead(FrameReader::kAheadRoom);  // the stream stays in clear
    reader_.SkipEarlyTlsHello(shared_from_this(), Handle([](Session& s, const FrameEnd& end) {
                                s.OnFrame(end,
                                          [](Session& t, const std::string&) { t.ReadOpen(); });
                              }));
  }

  // From the open request on, the stream is what it stays: reads may take what follows.
  void ReadOpen() {
    reader_.ReadAhead(FrameReader::kAheadRoom);
    ReadFrame({&Session::OnOpen, {"an open request", "use a shorter path"}});
  }

  void OnOpen(const std::string& body) {
    reader_.ReadAhead(FrameReader::kAheadRoom);
    std::optional<protocol::Open> open = protocol::DecodeOpen(body);
    if (!open) return Malformed();
    path_ = std::move(open->path);
    user_ = std::move(open->user);
    client_first_ = std::move(open->sasl);
    parsed_ = ace::ParsePath(path_);  // read once, here, for the whole session
    asked_login_ = parsed_.dictionary;
    if (std::optional<std::string> problem = PathProblem(path_)) {
      return Refuse(InvalidPath(path_, *problem));
    }
    LookUp();
  }

  // Looks up what the path names on a file thread (see opening.h), then goes on with OnLookedUp
  // on this session's own thread, unless the session has ended by then: its end calls the lookup
  // off, so that no file work is done for it and it holds up no stop of the server.
  void LookUp() {
    pending_ = std::make_shared<PendingLookup>(
        [weak = weak_from_this(), &inbox = worker_.inbox](LookupAnswer found) {
          // The session's last reference goes on its own thread, where its worker's list of
          // sessions lives.
          inbox.Post([weak, found = std::move(found)] {
            if (std::shared_ptr<Session> self = weak.lock()) {
              self->Handle([&found](Session& s) { s.OnLookedUp(found); })();
            }
          });
        });
    shared_.files.Post(
        [settings = settings_, path = path_, parsed = parsed_, user = user_, pending = pending_] {
          dictserver::LookUp(settings->roots, path, parsed, user, pending);
        });
  }

  void OnLookedUp(const LookupAnswer& found) {
    if (found.failure) {
      const ace::Status& failure = *found.failure;
      if (failure.severity == Severity::kWarning) severity_ = Severity::kWarning;
      return Refuse({failure.code, failure.text, OutcomeOf(failure)});
    }
    if (!found.verifier) return Accept("");
    if (user_.empty() || client_first_.empty()) return LoginFailed();
    scram_ = std::make_unique<scram::Server>(*found.verifier, binding_);
    if (std::optional<std::string> mismatch = scram_->FlagMismatch(client_first_)) {
      return Refuse(BindingStripped(*mismatch));
    }
    std::string why;
    std::optional<std::string> server_first = scram_->Start(client_first_, &why);
    if (!server_first && !why.empty()) {
      return Refuse({ace::code::kProtocolError, why, "closed: a login the server does not take"});
    }
    if (!server_first) return Malformed();
    Send(protocol::EncodeSasl(*server_first), &Session::ReadProof);
  }

  void ReadProof() {
    ReadFrame(
        {&Session::OnProof, {"a login message", "check that the engine and dictserver match"}});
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
      s.outcome_ =
          IdleOutcome(login, login ? s.config_.login_idle_timeout : s.config_.idle_timeout);
      s.End();
    }));
    Send(protocol::EncodeResult({ace::code::kSuccess, "", server_final}), &Session::WaitForGoodbye);
  }

  void WaitForGoodbye() {
    reader_.ReadAhead(FrameReader::kIdleRoom);
    ReadFrame({&Session::OnGoodbye, {"a message", "check that the engine and dictserver match"}});
  }

  void OnGoodbye(const std::string& body) {
    if (protocol::IsGoodbye(body)) stream_.PeerLeft();  // the client closes after its goodbye
    outcome_ = protocol::IsGoodbye(body) ? "ok, goodbye" : "ok, then closed: message out of place";
    End();
  }

  void LoginFailed() {
    answered_ = Clock::now();
    Refuse({ace::code::kLoginFailed, dictionary::LoginFailedText(user_, base::Quoted(path_)),
            "failed: login"});
  }

  void Malformed() { Refuse(dictserver::Malformed()); }

  // Reads one frame and hands its body to expected.handler.
  void ReadFrame(Expected expected) {
    reader_.Read(shared_from_this(), expected.frame,
                 Handle([expected](Session& s, const FrameEnd& end) {
                   s.OnFrame(end, [&expected](Session& t, const std::string& body) {
                     (t.*expected.handler)(body);
                   });
                 }));
  }

  // Goes on with body for a frame read whole; otherwise ends the session as the frame ended.
  template <typename OnBody>
  void OnFrame(const FrameEnd& end, OnBody on_body) {
    switch (end.kind) {
      case FrameEnd::Kind::kBody:
        return on_body(*this, end.body);
      case FrameEnd::Kind::kDropped:
        return Dropped();
      case FrameEnd::Kind::kRefused:
        return Refuse(end.refusal);
      case FrameEnd::Kind::kUnfinished:
        outcome_ = UnfinishedOutcome(config_.message_timeout);
        return End();
    }
  }

  // bytes, behind our hello if that has not gone out yet: then it goes with them.
  std::string WithHello(const std::string& bytes) {
    return std::exchange(hello_sent_, true) ? bytes : protocol::Hello() + bytes;
  }

  // Sends bytes (see WithHello), then goes on with next.
  void Send(const std::string& bytes, Next next) {
    out_ = WithHello(bytes);
    asio::async_write(stream_, asio::buffer(out_),
                      Handle([next](Session& s, asio::error_code ec, size_t) {
                        s.out_ = std::string();
                        if (ec) return s.Dropped();
                        (s.*next)();
                      }));
  }

  // Answers with an error, then waits for the client to close. The path and user that the text
  // quotes are cut and made safe, so that the answer always fits the client's limit.
  void Refuse(const Refusal& refusal) {
    outcome_ = refusal.outcome;
    const std::string text = SafeQuotes(refusal.text, {path_, user_});
    Send(protocol::EncodeResult({refusal.code, protocol::SafeText(text, protocol::kMaxText), ""}),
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
    stream_.Drain(Handle([](Session& s) { s.End(); }));  // what a refused client still sends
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
    if (pending_) pending_->CallOff();
    timer_.cancel();
    reader_.Stop();
    stream_.Close();
    scram_.reset();
    std::chrono::duration<double> duration = Clock::now() - started_;
    Metrics::Process().SessionEnded(outcome_, asked_login_,
                                    answered_ ? *answered_ - started_ : Clock::duration::zero());
    Log(severity_, SessionLine{peer_, stream_.TlsVersion(), path_, user_, outcome_, duration});
  }

  Worker& worker_;
  ServerState& shared_;
  const std::shared_ptr<const Settings> settings_;
  const Config& config_;
  SessionStream stream_;
  asio::steady_timer timer_;
  const tcp::endpoint peer_;
  const Place place_;
  FrameReader reader_;
  const std::shared_ptr<SessionSlot> slot_;
  const Clock::time_point started_;
  std::optional<Clock::time_point> answered_;  // when a login or folder open was answered
  std::string out_;
  std::string path_;
  std::string user_;
  std::string client_first_;
  std::string outcome_;
  Severity severity_ = Severity::kInfo;
  std::unique_ptr<scram::Server> scram_;
  std::unique_ptr<HandshakeSlot> handshake_;  // while TLS's handshake runs
  std::shared_ptr<PendingLookup> pending_;    // from the open request on
  bool binding_offered_ = false;              // in the answer to the client's offer of TLS
  std::optional<std::string> binding_;        // over TLS, when binding was offered
  ace::ParsedPath parsed_;                    // the request's path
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

void StartSession(Worker& worker, ServerState& shared, std::shared_ptr<const Settings> settings,
                  tcp::socket socket, tcp::endpoint peer, Place place,
                  const std::shared_ptr<SessionSlot>& slot) {
  auto session = std::make_shared<Session>(worker, shared, std::move(settings), std::move(socket),
                                           std::move(peer), std::move(place), slot);
  slot->session = session;
  // Whatever the start throws ends the session, whose end gives its place back.
  session->Handle(
      [displaced = slot->displaced](Session& s) { displaced ? s.Displaced() : s.Start(); })();
}

void StopSessions(Worker& worker) {
  std::vector<std::shared_ptr<Session>> open;
  open.reserve(worker.sessions.size());
  for (Session* session : worker.sessions) open.push_back(session->shared_from_this());
  for (auto& session : open) session->Stop();
}

}  // namespace dictserver
