// The acceptor, the threads and the signals: accepts on the main thread and hands each
// connection, counted in (admission.h), to the worker with the fewest sessions, whose thread
// runs its session (session.h); sums up the connections closed without a word; SIGHUP reads the
// settings again, SIGTERM and SIGINT stop. The service manager hears of each
// (service_manager.h); [Metrics] serves what the sessions count (metrics_endpoint.h).
#include "dictserver/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "base/error_text.h"
#include "base/unique_fd.h"
#include "dictserver/admission.h"
#include "dictserver/keepalive.h"
#include "dictserver/log.h"
#include "dictserver/metrics.h"
#include "dictserver/metrics_endpoint.h"
#include "dictserver/server_tls.h"
#include "dictserver/service_manager.h"
#include "dictserver/session.h"
#include "dictserver/settings_change.h"

namespace dictserver {
namespace {

using asio::ip::tcp;

// The most connections the acceptor takes before it lets the main thread's other work run.
constexpr int kAcceptBatch = 64;

// How often connections closed without a word and messages refused by the receive budget are
// summed up in the log: at most one line each per interval, however long a flood lasts.
constexpr auto kSummaryInterval = std::chrono::seconds(10);

// The service manager's one-line status: where it serves (listening), what, and how busy it is.
std::string Status(ServerState& shared, const std::string& listening,
                   const std::string& metrics_on) {
  std::shared_ptr<const Settings> settings = shared.Current();
  std::string status = "listening on " + listening + (settings->tls ? " with TLS" : " without TLS");
  if (!metrics_on.empty()) status += ", metrics on " + metrics_on;
  const size_t roots = settings->config.roots.size();
  size_t sessions = 0;
  {
    std::lock_guard lock(shared.mutex);
    sessions = shared.sessions;
  }
  return status + "; " + std::to_string(roots) + (roots == 1 ? " root, " : " roots, ") +
         std::to_string(sessions) + " sessions open";
}

// Reads file again and, when it is valid, makes it the settings of new sessions (the certificate
// and key are read again too, so that a renewed one needs no restart); the log says what changed
// or why nothing did. On the one thread of reloads, which applies them in the order of the
// signals and is the only one to change shared.current once the server runs.
void ReadSettingsAgain(ServerState& shared, const std::string& file) {
  std::vector<std::string> errors;
  try {
    std::shared_ptr<const Settings> next;
    try {
      Config config = LoadConfig(file, &errors);
      if (errors.empty()) next = std::make_shared<Settings>(config);
    } catch (const std::exception& e) {
      errors.push_back(file + ": " + e.what());
    }
    Metrics::Process().Reloaded(errors.empty());
    if (next) {
      const std::shared_ptr<const Settings> before = shared.Current();
      const std::string changes =
          DescribeChanges(before->config, next->config, before->certificate, next->certificate);
      {
        std::lock_guard lock(shared.mutex);
        shared.current = std::move(next);
      }
      return Log(Severity::kInfo, "dictserver: SIGHUP: read " + file + " again: " + changes);
    }
  } catch (const std::exception& e) {
    errors.push_back(std::string("the server failed (") + e.what() + ")");
  }
  std::string why;
  for (const std::string& error : errors) why += (why.empty() ? "" : " | ") + error;
  Log(Severity::kWarning,
      "dictserver: SIGHUP: the settings stay as they were, as " + file + " has errors: " + why);
}

}  // namespace

struct Server::Impl {
  Impl(const Config& config, std::string file)
      : settings_file(std::move(file)),
        acceptor(main),
        signals(main, SIGINT, SIGTERM, SIGHUP),
        accept_pause(main),
        summary(main) {
    shared.current = std::make_shared<Settings>(config);
    if (config.metrics) {
      metrics = std::make_unique<MetricsEndpoint>(config.metrics->listen, config.metrics->port);
    }
    tcp::endpoint endpoint(asio::ip::make_address(config.listen), config.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    // Accepted sockets inherit these, which saves the system calls of setting them on each.
    acceptor.set_option(tcp::no_delay(true));
    ProbeIdlePeer(acceptor.native_handle(), config.keepalive);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Accept() takes connections until the listener has none: a connection reset between the
    // wake and the accept must find it empty, not block the main thread.
    acceptor.non_blocking(true);
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
  }

  // Takes the connections waiting, then waits for more. The acceptor takes them itself rather
  // than into a worker chosen beforehand, so that each goes to the worker with the fewest
  // sessions as it arrives: under light load one worker serves them all and wakes alone, and
  // under heavy load none waits behind another's TLS handshakes while a worker has fewer. A
  // flood is taken in batches, so that signals and timers on this thread still have their turn.
  void Accept() {
    if (stopping) return;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](asio::error_code ec) {
      if (stopping || ec == asio::error::operation_aborted) return;
      for (int taken = 0; taken < kAcceptBatch; ++taken) {
        tcp::endpoint peer;
        socklen_t size = static_cast<socklen_t>(peer.capacity());
        base::UniqueFd connection(
            accept4(acceptor.native_handle(), peer.data(), &size, SOCK_CLOEXEC));
        if (connection.valid()) {
          peer.resize(size);
          Admit(LeastLoaded(), std::move(connection), peer);
          continue;
        }
        // A connection that ended before it was taken (EPROTO too, on Linux): take the next.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of file descriptors or memory: pause rather than spin, and keep serving the
        // sessions already open.
        Log(Severity::kWarning,
            "dictserver: accept failed (" + base::ErrorText(errno) + "); retrying in 100 ms");
        accept_pause.expires_after(std::chrono::milliseconds(100));
        accept_pause.async_wait([this](asio::error_code cancelled) {
          if (!cancelled) Accept();
        });
        return;
      }
      Accept();
    });
  }

  // The worker with the fewest sessions; of those, the first, so that a light load stays on one.
  Worker& LeastLoaded() {
    return **std::min_element(workers.begin(), workers.end(),
                              [](const auto& a, const auto& b) { return a->load < b->load; });
  }

  void Admit(Worker& worker, base::UniqueFd connection, const tcp::endpoint& peer) {
    std::shared_ptr<const Settings> settings = shared.Current();
    auto slot = std::make_shared<SessionSlot>();
    std::optional<Place> place =
        dictserver::Admit(shared, settings->config, peer.address(), DisplaceLater(worker, slot));
    if (!place) return;  // closed with connection
    ++worker.load;       // the session gives it back as it ends
    // Shared, as the inbox's work is copyable.
    auto handed = std::make_shared<base::UniqueFd>(std::move(connection));
    worker.inbox.Post([this, &worker, settings = std::move(settings), handed, peer,
                       place = std::move(*place), slot = std::move(slot)]() mutable {
      try {
        // Registered with the worker's event loop here, on its own thread.
        tcp::socket socket(worker.context, peer.protocol(), handed->get());
        handed->release();
        StartSession(worker, shared, std::move(settings), std::move(socket), peer, place, slot);
      } catch (const std::exception& e) {
        --worker.load;
        Release(shared, place);
        Log(Severity::kWarning, "dictserver: cannot start a session with " + EndpointName(peer) +
                                    " (" + e.what() + ")");
      }
    });
  }

  // One line for the connections closed without a word since the last one, and one for the
  // messages the receive budget refused, if there were any; each names the addresses.
  void SumUp() {
    if (std::string unheard = shared.unheard.TakeSummary(); !unheard.empty()) {
      Log(Severity::kWarning,
          "dictserver: closed connections without a word, as sessions and refusals were at "
          "their limits: " +
              unheard + "; if this is not an attack, raise MaxSessions");
    }
    if (std::string refused = shared.receiving.refused.TakeSummary(); !refused.empty()) {
      Log(Severity::kWarning, "dictserver: refused messages as busy, as the receive budget of " +
                                  std::to_string(kReceiveBudget >> 20) + " MiB (" +
                                  std::to_string(kPeerShare >> 20) +
                                  " MiB per address) was spent: " + refused +
                                  "; these addresses sent large messages slowly or many at once");
    }
  }

  void SumUpEvery() {
    summary.expires_after(kSummaryInterval);
    summary.async_wait([this](asio::error_code ec) {
      if (ec) return;
      SumUp();
      NotifyStatus(Status());
      SumUpEvery();
    });
  }

  std::string Status() {
    return dictserver::Status(shared, EndpointName(acceptor.local_endpoint()),
                              metrics ? metrics->ListeningOn() : "");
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

  // Reads the settings file again on the thread of reloads, away from every event loop. What it
  // holds outlives the server, as a stop does not wait for a file.
  void Reload() {
    NotifyReloading();
    reloads.Post([shared = shared_state, file = settings_file,
                  listening = EndpointName(acceptor.local_endpoint()),
                  metrics_on = metrics ? metrics->ListeningOn() : std::string()] {
      ReadSettingsAgain(*shared, file);
      NotifyReady(dictserver::Status(*shared, listening, metrics_on));
    });
  }

  void Stop(int signal) {
    Log(Severity::kInfo, std::string("dictserver: stopping on ") +
                             (signal == SIGINT ? "SIGINT" : "SIGTERM") + ", closing every session");
    NotifyStopping();
    stopping = true;
    asio::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    summary.cancel();
    signals.cancel();
    reloads.Stop();
    shared.files.Stop();
    for (auto& worker : workers) {
      asio::post(worker->context, [&worker = *worker] {
        worker.inbox.Close();  // connections handed over before the stop are stopped too
        StopSessions(worker);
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

  // Shared with the work of file threads, which may outlive the server.
  const std::shared_ptr<ServerState> shared_state = std::make_shared<ServerState>();
  ServerState& shared = *shared_state;
  const std::string settings_file;
  asio::io_context main{1};
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer accept_pause;
  asio::steady_timer summary;
  FileThreads reloads{1};  // one thread: reloads apply in the order of the signals
  std::unique_ptr<MetricsEndpoint> metrics;  // with [Metrics] only
  std::vector<std::unique_ptr<Worker>> workers;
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
  if (impl_->metrics) {
    Log(Severity::kInfo,
        "dictserver: metrics on " + impl_->metrics->ListeningOn() + " (GET /metrics)");
  }
  NotifyReady(impl_->Status());
  Impl::Serve(impl_->main);
  for (auto& worker : impl_->workers) worker->thread.join();
  impl_->SumUp();  // all that happened up to the last session's end
}

}  // namespace dictserver
