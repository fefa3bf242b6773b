// The reading of a session's messages: one frame at a time, its header, then its body as its
// bytes arrive, within the limits of the session's settings: at most MaxMessage bytes, the last
// byte within MessageTimeout of the header, and past kFreeBytes each byte taken from the receive
// budget shared by all sessions (see receive_budget.h), given back once the body is handed over
// or the reader stops. A body is read into room for at most what has arrived of it so far, so
// that its memory follows the bytes received and never the size announced.
//
// Once told to read ahead, a read takes whatever has arrived, up to the room it was given: a
// message sent whole is then read in one call, and the bytes past it are kept for the next one
// (they are never more than that room). Before that, it reads no byte past the present message but
// for the first kOpeningBytes (the hello and an offer of TLS, which a TLS handshake may follow
// but never precede), so that a TLS handshake that follows finds every byte of its own on the
// socket.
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
  std::string_view hello() const { return {hello_.data(), hello_.size()}; }

  // Reads one frame and calls done once with how it ended; owner is kept alive until then.
  // done may be called once more with kUnfinished or kDropped after a Stop; a session that has
  // ended ignores it.
  void Read(std::shared_ptr<void> owner, Expected expected, Done done);

  // Reads a TLS hello that a client sent with its offer of TLS, to a server without TLS, and drops
  // it (see protocol/wire.h); calls done with an empty body, kRefused for bytes that are no such
  // hello, or kDropped or kUnfinished. It fits within the free bytes of a message.
  void SkipEarlyTlsHello(std::shared_ptr<void> owner, Done done);

  // Lets reads from now on take up to room bytes, those of the next messages too; call it once
  // no TLS can be started on the stream any more. Over TLS, reads stay within the present
  // message: OpenSSL holds a record whole already, and room of the reader's own would cost each
  // idle TLS session more memory (about 0.6 KiB resident, measured).
  void ReadAhead(size_t room) {
    if (stream_.native_tls() == nullptr) ahead_room_ = room;
  }

  // Gives back the budget it holds and stops the message's timer.
  void Stop();

  // Room for any message of a login, header and all.
  static constexpr size_t kAheadRoom = 512;
  // Room for a goodbye (header and type): while a session waits idle, its reader holds no more
  // than a string holds without an allocation of its own.
  static constexpr size_t kIdleRoom = ace::protocol::kFrameHeaderSize + 1;
  // The hello and an offer of TLS (header, type and flags): the start of every session.
  static constexpr size_t kOpeningBytes =
      ace::protocol::kHelloSize + ace::protocol::kFrameHeaderSize + 1 + sizeof(uint32_t);

 private:
  // Calls then(error) once ahead_ holds at least bytes, or with the error that ended the read.
  using Then = std::function<void(asio::error_code error)>;
  void Fill(size_t bytes, std::shared_ptr<void> owner, Then then);
  // The same, once ahead_ is known to hold fewer than bytes: then runs from the read's handler.
  void Receive(size_t bytes, std::shared_ptr<void> owner, Then then);
  // Goes on with a frame whose header announced size bytes, from what ahead_ holds of it.
  void OnHeader(uint32_t size, const std::shared_ptr<void>& owner, const Expected& expected,
                const Done& done);
  void StartMessageTimer(const std::shared_ptr<void>& owner, const Done& done);
  void StopMessageTimer();
  void ReadBody(std::shared_ptr<void> owner, Done done);
  void GiveBackBuffer();

  SessionStream& stream_;
  ReceiveBudget& budget_;
  const std::string peer_;
  const Config& config_;
  asio::steady_timer message_timer_;  // from a message's header to its last byte
  std::array<char, ace::protocol::kHelloSize> hello_{};
  std::string ahead_;  // bytes received and not handed over yet: a header, or the next message's
  size_t ahead_room_ = 0;                // 0: no reading past the present message
  size_t opening_left_ = kOpeningBytes;  // of the opening bytes, those not read yet
  std::string body_;
  size_t body_size_ = 0;
  size_t buffered_ = 0;  // taken from the receive budget
};

}  // namespace dictserver
