#include "bench/delay_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void SetNoDelay(int fd) {
  // Otherwise Nagle's algorithm could hold small writes back for an acknowledgement, a wait on top
  // of one_way.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// What happens on a connection, in order, for counting its round trips.
enum Event : char { kClientSent = 'C', kClientClosed = 'E', kPassedToClient = 'D', kNone = 0 };

// The events of every connection, one after another.
class EventLog {
 public:
  void Note(Event event) {
    if (event == kNone) return;
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Client data followed by data passed back to the client before it closed: one round trip.
  size_t RoundTrips() const {
    const std::lock_guard lock(mutex_);
    size_t trips = 0;
    // True while client data waits for an answer. C C D D C E D counts 1: the second C joins the
    // first, the second D finds nothing waiting, and E cancels the last C.
    bool asking = false;
    for (const char event : events_) {
      if (event == kClientSent) asking = true;
      if (event == kClientClosed) asking = false;
      if (event == kPassedToClient && asking) {
        ++trips;
        asking = false;
      }
    }
    return trips;
  }

 private:
  mutable std::mutex mutex_;
  std::string events_;
};

// One direction of a connection: a reader that stamps each piece with the time it may leave, and
// a writer that sends it then. An empty piece stands for the end of the stream. The pipe notes
// in log what it receives, the end of what it receives and what it sends.
class Pipe {
 public:
  struct Events {
    Event received;
    Event ended;
    Event sent;
  };
  Pipe(int from, int to, std::chrono::milliseconds delay, EventLog& log, Events events)
      : from_(from),
        to_(to),
        delay_(delay),
        log_(log),
        events_(events),
        reader_([this] { Read(); }),
        writer_([this] { Write(); }) {}
  // Only waits. The reader leaves its loop when recv returns 0 or fails, so the owner must shut
  // the sockets down first.
  ~Pipe() {
    reader_.join();
    writer_.join();
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };

  void Read() {
    char buffer[16384];
    for (;;) {
      const ssize_t got = recv(from_, buffer, sizeof buffer, 0);
      log_.Note(got > 0 ? events_.received : events_.ended);
      Push(got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string());
      if (got <= 0) return;
    }
  }

  void Push(std::string bytes) {
    const std::lock_guard lock(mutex_);
    // One reader stamps with a fixed delay on a steady clock, so due times never decrease and the
    // writer need look only at the front.
    pieces_.push_back({Clock::now() + delay_, std::move(bytes)});
    changed_.notify_one();
  }

  void Write() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !pieces_.empty(); });
      const Clock::time_point due = pieces_.front().due;
      // The delay itself: nothing else can make the piece leave earlier.
      changed_.wait_until(lock, due, [due] { return Clock::now() >= due; });
      Piece piece = std::move(pieces_.front());
      pieces_.pop_front();
      lock.unlock();
      if (piece.bytes.empty()) {
        shutdown(to_, SHUT_WR);
        return;
      }
      // Noted before sending, because the client may answer at once. Noted afterwards, its next
      // request could enter the log first, and C D C D would become C C D D: one round trip
      // instead of two.
      log_.Note(events_.sent);
      for (size_t sent = 0; sent < piece.bytes.size();) {
        const ssize_t n =
            send(to_, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the other side is gone; the reader ends the stream
        sent += static_cast<size_t>(n);
      }
    }
  }

  const int from_;
  const int to_;
  const std::chrono::milliseconds delay_;
  EventLog& log_;
  const Events events_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> pieces_;
  // The threads are declared last: members are initialised in this order, and both threads use the
  // fields above at once.
  std::thread reader_;
  std::thread writer_;
};

// Members are destroyed in reverse order, so the pipes join their threads before the descriptors
// they use are closed.
struct Connection {
  base::UniqueFd client;
  base::UniqueFd server;
  std::unique_ptr<Pipe> up;
  std::unique_ptr<Pipe> down;
};

}  // namespace

// Until it is joined, only the acceptor touches connections, so the vector has no lock. log is
// declared before it to outlive the pipes writing there.
struct DelayRelay::State {
  base::UniqueFd listener;
  unsigned short port = 0;
  EventLog log;
  std::vector<std::unique_ptr<Connection>> connections;
  std::thread acceptor;
};

DelayRelay::DelayRelay(unsigned short target_port, std::chrono::milliseconds one_way)
    : state_(std::make_unique<State>()) {
  state_->listener = base::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel pick a free port, which getsockname then writes into address.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  const int listener = state_->listener.get();
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("delay relay: listen on 127.0.0.1");
  }
  state_->port = ntohs(address.sin_port);
  state_->acceptor = std::thread([this, listener, target_port, one_way] {
    for (;;) {
      base::UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return;  // the destructor shut the listener down
      base::UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in target = Loopback(target_port);
      if (!server.valid() ||
          connect(server.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        Fail("delay relay: connect to the server");
      }
      SetNoDelay(client.get());
      SetNoDelay(server.get());
      auto connection = std::make_unique<Connection>();
      connection->up = std::make_unique<Pipe>(client.get(), server.get(), one_way, state_->log,
                                              Pipe::Events{kClientSent, kClientClosed, kNone});
      connection->down = std::make_unique<Pipe>(server.get(), client.get(), one_way, state_->log,
                                                Pipe::Events{kNone, kNone, kPassedToClient});
      connection->client = std::move(client);
      connection->server = std::move(server);
      state_->connections.push_back(std::move(connection));
    }
  });
}

DelayRelay::~DelayRelay() {
  // On Linux this makes a blocked accept4 fail, which ends the acceptor so that join can return.
  shutdown(state_->listener.get(), SHUT_RDWR);
  state_->acceptor.join();
  // No connection can be added now. The shutdowns make the readers' recv return; destroying state_
  // then joins the pipes, once pieces still queued have waited out their delay.
  for (const auto& connection : state_->connections) {
    shutdown(connection->client.get(), SHUT_RDWR);
    shutdown(connection->server.get(), SHUT_RDWR);
  }
}

unsigned short DelayRelay::port() const { return state_->port; }

size_t DelayRelay::RoundTrips() const { return state_->log.RoundTrips(); }

}  // namespace bench
