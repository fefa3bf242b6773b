// The reading of a session's messages: one frame at a time, its header, then its body as its
// bytes arrive, within the limits of the session's settings: at most MaxMessage bytes, the last
// byte within MessageTimeout of the header, and past kFreeBytes each byte taken from the receive
// budget shared by all sessions (see receive_budget.h), given back once the body is handed over
// or the reader stops. A body is read into room for at most what has arrived of it so far, so
// that its memory follows the bytes received and never the size announced.
//
// One thread only (the session's). The reader is a member of its session: every handler it
// starts keeps the session alive through the owner given to Read.
#pragma once

#include <array>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dictserver/config.h"
#include "dictserver/receive_budget.h"
#include "dictserver/refusals.h"
#include "dictserver/session_stream.h"
#include "protocol/wire.h"

namespace dictserver {

// How a read of one frame ended.
struct FrameEnd {
  enum class Kind {
    kBody,        // body holds the message
    kDropped,     // the connection failed or closed
    kRefused,     // refusal says why the message is not taken
    kUnfinished,  // MessageTimeout passed before the last byte
  };
  Kind kind = Kind::kBody;
  std::string body;
  Refusal refusal{};
};

class FrameReader {
 public:
  // What a frame is expected to be, for the refusal of one over MaxMessage: what it was
  // ("an open request") and what the client can do ("use a shorter path").
  struct Expected {
    const char* what;
    const char* advice;
  };
  using Done = std::function<void(const FrameEnd& end)>;

  // peer: the session's PeerKey, which its share of the budget counts by.
  FrameReader(SessionStream& stream, ReceiveBudget& budget, std::string peer, const Config& config);
  // Stop throws only when the system fails a lock or a timer; the process may end then.
  ~FrameReader() { Stop(); }  // NOLINT(bugprone-exception-escape)

  // Reads the hello's bytes into hello() and calls done with an empty body, or kDropped.
  void ReadHello(std::shared_ptr<void> owner, Done done);
  std::string_view hello() const { return {header_.data(), ace::protocol::kHelloSize}; }

  // Reads one frame and calls done once with how it ended; owner is kept alive until then.
  // done may be called once more with kUnfinished or kDropped after a Stop; a session that has
  // ended ignores it.
  void Read(std::shared_ptr<void> owner, Expected expected, Done done);

  // Reads a TLS hello that a client sent with its offer of TLS, to a server without TLS, and drops
  // it (see protocol/wire.h); calls done with an empty body, kRefused for bytes that are no such
  // hello, or kDropped or kUnfinished. It fits within the free bytes of a message.
  void SkipEarlyTlsHello(std::shared_ptr<void> owner, Done done);

  // Gives back the budget it holds and stops the message's timer.
  void Stop();

 private:
  void StartMessageTimer(const std::shared_ptr<void>& owner, const Done& done);
  void StopMessageTimer();
  void ReadBody(std::shared_ptr<void> owner, Done done);
  void GiveBackBuffer();

  SessionStream& stream_;
  ReceiveBudget& budget_;
  const std::string peer_;
  const Config& config_;
  asio::steady_timer message_timer_;  // from a message's header to its last byte
  std::array<char, ace::protocol::kHelloSize> header_{};  // the hello, then a frame's header
  std::string body_;
  size_t body_size_ = 0;
  size_t buffered_ = 0;  // taken from the receive budget
};

}  // namespace dictserver
