#include "dictserver/server.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "dictserver/keepalive.h"
#include "dictserver/opening.h"
#include "dictserver/roots.h"
#include "engine/connection.h"
#include "engine/protocol.h"
#include "engine/scram_exchange.h"

namespace dictserver {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace protocol = ace::protocol;

// How long a refused session waits for its client to close, so that the refusal is read rather
// than lost to a reset.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLoggedBytes = 200;

void Log(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);  // one write: lines of threads do not mix
}

std::string Printable(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.substr(0, kLoggedBytes)) {
    if (c < 0x20 || c == 0x7f || c == '"') {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > kLoggedBytes) out += "...";
  return out;
}

std::string EndpointName(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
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

// What every worker reads; only the counts change.
struct Shared {
  Config config;
  Roots roots;
  std::atomic<size_t> sessions{0};
  // Connections over the limit that are being told so. They hold a socket for up to kLinger, so
  // they are capped too (at max_sessions): past that, a connection is closed without a word.
  std::atomic<size_t> refusals{0};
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
  // counted: the session holds one of the max_sessions places; otherwise it is refused as busy.
  Session(Worker& worker, Shared& shared, tcp::socket socket, bool counted)
      : worker_(worker),
        shared_(shared),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        counted_(counted),
        started_(Clock::now()) {
    worker_.sessions.insert(this);
  }
  ~Session() { worker_.sessions.erase(this); }

  void Start() {
    asio::error_code ec;
    peer_ = socket_.remote_endpoint(ec);
    socket_.set_option(tcp::no_delay(true), ec);
    ProbeIdlePeer(socket_.native_handle());
    if (!counted_) {
      Refuse(AE_SERVER_BUSY,
             "the server has reached its limit of " + std::to_string(shared_.config.max_sessions) +
                 " sessions at once (MaxSessions); try again later, or ask its administrator to "
                 "raise the limit",
             "refused: session limit");
      return;
    }
    timer_.expires_after(shared_.config.handshake_timeout);
    timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec || self->ended_) return;
      if (!self->lingering_) self->outcome_ = "cut off: handshake timeout";
      self->End();
    });
    asio::async_read(socket_, asio::buffer(header_, protocol::kHelloSize),
                     [self = shared_from_this()](asio::error_code ec, size_t) {
                       if (!self->ended_) self->OnHello(ec);
                     });
  }

  void Stop() {
    outcome_ += outcome_.empty() ? "closed: server stopping" : ", server stopping";
    End();
  }

 private:
  using Next = void (Session::*)();
  using Handler = void (Session::*)(const std::string& body);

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
    ReadFrame(&Session::OnOpen);
  }

  void OnOpen(const std::string& body) {
    std::optional<protocol::Open> open = protocol::DecodeOpen(body);
    if (!open) return Malformed();
    path_ = std::move(open->path);
    user_ = std::move(open->user);
    try {
      std::filesystem::path resolved = shared_.roots.Resolve(path_);
      if (!ace::NamesDictionary(path_)) {
        CheckFolder(path_, resolved);
        return Accept("");
      }
      dictionary::Verifier verifier = VerifierFor(path_, resolved, user_);
      if (user_.empty() || open->sasl.empty()) return LoginFailed();
      scram_ = std::make_unique<ace::ScramServer>(verifier);
      std::optional<std::string> server_first = scram_->Start(open->sasl);
      if (!server_first) return Malformed();
      Send(protocol::EncodeSasl(*server_first), &Session::ReadProof);
    } catch (const ace::Error& e) {
      Refuse(e.code(), e.what(), OutcomeOf(e.code()));
    }
  }

  void ReadProof() { ReadFrame(&Session::OnProof); }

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
    path_ = path_.substr(0, kLoggedBytes + 1);  // the rest is only ever logged, and cut there
    Send(protocol::EncodeResult({AE_SUCCESS, "", server_final}), &Session::WaitForGoodbye);
  }

  void WaitForGoodbye() { ReadFrame(&Session::OnGoodbye); }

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

  // Reads one frame and hands its body to handler.
  void ReadFrame(Handler handler) {
    asio::async_read(
        socket_, asio::buffer(header_, protocol::kFrameHeaderSize),
        [self = shared_from_this(), handler](asio::error_code ec, size_t) {
          if (self->ended_) return;
          if (ec) return self->Dropped();
          uint32_t size = protocol::BodyLength(
              std::string_view(self->header_.data(), protocol::kFrameHeaderSize));
          uint32_t limit = self->shared_.config.max_message;
          if (size == 0 || size > limit) {
            return self->Refuse(
                AE_PROTOCOL_ERROR,
                "a message of " + std::to_string(size) + " bytes is over this server's limit of " +
                    std::to_string(limit) + " bytes (MaxMessage); use a shorter path",
                "closed: message of " + std::to_string(size) + " bytes");
          }
          self->body_.resize(size);
          asio::async_read(self->socket_, asio::buffer(self->body_),
                           [self, handler](asio::error_code ec, size_t) {
                             if (self->ended_) return;
                             if (ec) return self->Dropped();
                             std::string body = std::exchange(self->body_, std::string());
                             ((*self).*handler)(body);
                           });
        });
  }

  // Sends bytes, our hello first if it has not gone out yet, then goes on with next.
  void Send(const std::string& bytes, Next next) {
    out_ = hello_sent_ ? bytes : protocol::Hello() + bytes;
    hello_sent_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), next](asio::error_code ec, size_t) {
                        if (self->ended_) return;
                        self->out_ = std::string();
                        if (ec) return self->Dropped();
                        ((*self).*next)();
                      });
  }

  // Answers with an error, then waits for the client to close.
  void Refuse(UNSIGNED32 code, const std::string& text, const std::string& outcome) {
    outcome_ = outcome;
    Send(protocol::EncodeResult({code, text, ""}), &Session::Linger);
  }

  void Linger() {
    lingering_ = true;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec && !self->ended_) self->End();
    });
    Drain();
  }

  void Drain() {
    // What a refused client still sends is read and dropped, into one buffer for all sessions.
    static thread_local std::array<char, 4096> discard;
    socket_.async_read_some(asio::buffer(discard),
                            [self = shared_from_this()](asio::error_code ec, size_t) {
                              if (self->ended_) return;
                              if (ec) return self->End();
                              self->Drain();
                            });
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
    (counted_ ? shared_.sessions : shared_.refusals).fetch_sub(1);
    asio::error_code ec;
    timer_.cancel();
    socket_.close(ec);
    scram_.reset();
    std::chrono::duration<double> duration = Clock::now() - started_;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3fs", duration.count());
    Log("peer=" + EndpointName(peer_) + " path=\"" + Printable(path_) + "\" user=\"" +
        Printable(user_) + "\" outcome=\"" + outcome_ + "\" duration=" + seconds);
  }

  Worker& worker_;
  Shared& shared_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const bool counted_;
  const Clock::time_point started_;
  tcp::endpoint peer_;
  std::array<char, protocol::kHelloSize> header_{};
  std::string body_;
  std::string out_;
  std::string path_;
  std::string user_;
  std::string outcome_;
  std::unique_ptr<ace::ScramServer> scram_;
  bool hello_sent_ = false;
  bool established_ = false;
  bool lingering_ = false;
  bool ended_ = false;
};

}  // namespace

struct Server::Impl {
  explicit Impl(const Config& config)
      : shared{config, Roots(config.roots)},
        acceptor(main),
        signals(main, SIGINT, SIGTERM),
        accept_pause(main) {
    tcp::endpoint endpoint(asio::ip::make_address(config.listen), config.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
  }

  void Accept() {
    Worker& worker = *workers[next_worker++ % workers.size()];
    acceptor.async_accept(worker.context, [this, &worker](asio::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of file descriptors or memory: pause rather than spin, and keep serving the
        // sessions already open.
        Log("dictserver: accept failed (" + ec.message() + "); retrying in 100 ms");
        accept_pause.expires_after(std::chrono::milliseconds(100));
        accept_pause.async_wait([this](asio::error_code ec) {
          if (!ec) Accept();
        });
        return;
      }
      bool counted = shared.sessions.fetch_add(1) < shared.config.max_sessions;
      if (!counted) {
        shared.sessions.fetch_sub(1);
        if (shared.refusals.fetch_add(1) >= shared.config.max_sessions) {
          shared.refusals.fetch_sub(1);
          asio::error_code ignored;
          socket.close(ignored);
          return Accept();
        }
      }
      asio::post(worker.context, [this, &worker, socket = std::move(socket), counted]() mutable {
        std::make_shared<Session>(worker, shared, std::move(socket), counted)->Start();
      });
      Accept();
    });
  }

  void Stop(int signal) {
    Log(std::string("dictserver: stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
        ", closing every session");
    asio::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    for (auto& worker : workers) {
      asio::post(worker->context, [&worker = *worker] {
        std::vector<std::shared_ptr<Session>> open;
        for (Session* session : worker.sessions) open.push_back(session->shared_from_this());
        for (auto& session : open) session->Stop();
      });
      worker->busy.reset();
    }
  }

  Shared shared;
  asio::io_context main{1};
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer accept_pause;
  std::vector<std::unique_ptr<Worker>> workers;
  size_t next_worker = 0;
};

Server::Server(const Config& config) : impl_(std::make_unique<Impl>(config)) {}

Server::~Server() = default;

std::string Server::ListeningOn() const { return EndpointName(impl_->acceptor.local_endpoint()); }

void Server::Run() {
  impl_->signals.async_wait([this](asio::error_code ec, int signal) {
    if (!ec) impl_->Stop(signal);
  });
  for (auto& worker : impl_->workers) {
    worker->thread = std::thread([&context = worker->context] { context.run(); });
  }
  impl_->Accept();
  impl_->main.run();
  for (auto& worker : impl_->workers) worker->thread.join();
}

}  // namespace dictserver
