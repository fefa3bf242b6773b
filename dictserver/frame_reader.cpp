/*
 * Reads framed messages from a session's stream, keeping bytes that came early in ahead_ and the
 * message in progress in body_. Fill waits until ahead_ holds a header, OnHeader checks the
 * announced size and moves what has arrived into body_, and ReadBody reads the rest and hands it
 * to done. The steps share these buffers, the message timer and the count taken from the budget,
 * so one read must end before the next begins.
 */
#include "dictserver/frame_reader.h"

#include <algorithm>

namespace dictserver {
namespace {

namespace protocol = ace::protocol;
using Clock = std::chrono::steady_clock;

// Room for a body's first bytes; it grows with what has arrived, never with what is announced.
constexpr size_t kFirstRoom = size_t{4} * 1024;

FrameEnd Ended(FrameEnd::Kind kind) { return FrameEnd{kind, {}, {}}; }
FrameEnd Refused(Refusal refusal) {
  return FrameEnd{FrameEnd::Kind::kRefused, {}, std::move(refusal)};
}

}  // namespace

FrameReader::FrameReader(SessionStream& stream, ReceiveBudget& budget, std::string peer,
                         const Config& config)
    : stream_(stream),
      budget_(budget),
      peer_(std::move(peer)),
      config_(config),
      message_timer_(stream.get_executor()) {}

void FrameReader::ReadHello(std::shared_ptr<void> owner, Done done) {
  Fill(protocol::kHelloSize, std::move(owner), [this, done = std::move(done)](asio::error_code ec) {
    if (ec) return done(Ended(FrameEnd::Kind::kDropped));
    std::copy_n(ahead_.begin(), hello_.size(), hello_.begin());
    // Bytes past the hello stay in ahead_ and are the start of the first frame.
    ahead_.erase(0, hello_.size());
    done(Ended(FrameEnd::Kind::kBody));
  });
}

void FrameReader::Fill(size_t bytes, std::shared_ptr<void> owner, Then then) {
  if (ahead_.size() >= bytes) {
    // Handed over through the executor, never from within the call that asked.
    return asio::post(stream_.get_executor(),
                      [owner = std::move(owner), then = std::move(then)] { then({}); });
  }
  Receive(bytes, std::move(owner), std::move(then));
}

void FrameReader::Receive(size_t bytes, std::shared_ptr<void> owner, Then then) {
  const size_t have = ahead_.size();
  // Since have is below bytes, the new size always leaves room to read into. With 3 bytes held and
  // 4 wanted, an ahead_room_ of 512 allows 509 more; with no read-ahead and no opening bytes left,
  // just 1.
  ahead_.resize(ahead_room_ != 0 ? std::max(bytes, ahead_room_)
                                 : have + std::max(bytes - have, opening_left_));
  stream_.async_read_some(asio::buffer(ahead_.data() + have, ahead_.size() - have),
                          [this, bytes, have, owner = std::move(owner), then = std::move(then)](
                              asio::error_code ec, size_t received) mutable {
                            ahead_.resize(have + received);
                            // Capped, because a read may bring more than the opening bytes left
                            // and the unsigned count would wrap.
                            opening_left_ -= std::min(opening_left_, received);
                            if (ec || ahead_.size() >= bytes) return then(ec);
                            Receive(bytes, std::move(owner), std::move(then));
                          });
}

void FrameReader::Read(std::shared_ptr<void> owner, Expected expected, Done done) {
  auto on_header = [this, owner, expected, done = std::move(done)](asio::error_code ec) {
    if (ec) return done(Ended(FrameEnd::Kind::kDropped));
    const uint32_t size =
        protocol::BodyLength(std::string_view(ahead_.data(), protocol::kFrameHeaderSize));
    ahead_.erase(0, protocol::kFrameHeaderSize);
    OnHeader(size, owner, expected, done);
  };
  // on_header already holds its own copy of owner, so the move leaves it intact.
  Fill(protocol::kFrameHeaderSize, std::move(owner), std::move(on_header));
}

void FrameReader::OnHeader(uint32_t size, const std::shared_ptr<void>& owner,
                           const Expected& expected, const Done& done) {
  const uint32_t limit = config_.max_message;
  if (size == 0) return done(Refused(EmptyMessage()));
  if (size > limit) return done(Refused(OverLimit(expected.what, size, limit, expected.advice)));
  const size_t here = std::min<size_t>(size, ahead_.size());
  // Takes this frame's bytes alone: if 10 are announced and ahead_ holds 25, the other 15 stay for
  // the next read.
  body_.assign(ahead_, 0, here);
  ahead_.erase(0, here);
  if (ahead_.empty()) ahead_ = std::string();  // an idle session holds no room
  body_size_ = size;
  // A body that is here whole needs no timer, as ReadBody hands it over at once.
  if (here < size) StartMessageTimer(owner, done);
  ReadBody(owner, done);
}

void FrameReader::SkipEarlyTlsHello(std::shared_ptr<void> owner, Done done) {
  auto on_header = [this, owner, done = std::move(done)](asio::error_code ec) {
    if (ec) return done(Ended(FrameEnd::Kind::kDropped));
    const std::optional<size_t> size = protocol::EarlyTlsHelloBody(
        std::string_view(ahead_.data(), protocol::kTlsRecordHeaderSize));
    if (!size) return done(Refused(Malformed()));
    const size_t record = protocol::kTlsRecordHeaderSize + *size;
    auto skip = [this, record, done](asio::error_code read) {
      StopMessageTimer();
      if (read) return done(Ended(FrameEnd::Kind::kDropped));
      ahead_.erase(0, record);
      if (ahead_.empty()) ahead_ = std::string();
      done(Ended(FrameEnd::Kind::kBody));
    };
    // Receive must be called with fewer bytes held than wanted, so a record already here is
    // dropped directly.
    if (ahead_.size() >= record) return skip({});
    StartMessageTimer(owner, done);
    Receive(record, owner, skip);
  };
  Fill(protocol::kTlsRecordHeaderSize, std::move(owner), std::move(on_header));
}

void FrameReader::Stop() {
  // Moves the expiry out of reach before the cancel, so that the cancelled wait's handler returns
  // without calling done.
  StopMessageTimer();
  message_timer_.cancel();
  GiveBackBuffer();
}

// A message's last byte is due within MessageTimeout of its header, so that a partial message
// is never held for long, whatever state the session is in.
void FrameReader::StartMessageTimer(const std::shared_ptr<void>& owner, const Done& done) {
  message_timer_.expires_after(config_.message_timeout);
  message_timer_.async_wait([this, owner, done](asio::error_code) {
    // The expiry decides, not the error code: a handler already queued when the timer is stopped
    // or restarted still arrives without an error.
    if (message_timer_.expiry() > Clock::now()) return;  // stopped, or started again
    done(Ended(FrameEnd::Kind::kUnfinished));
  });
}

void FrameReader::StopMessageTimer() { message_timer_.expires_at(Clock::time_point::max()); }

// Reads the rest of a body as its bytes arrive; past kFreeBytes, they are taken from the
// receive budget.
void FrameReader::ReadBody(std::shared_ptr<void> owner, Done done) {
  if (body_.size() == body_size_) {
    StopMessageTimer();
    FrameEnd end{FrameEnd::Kind::kBody, std::exchange(body_, std::string()), {}};
    // Must come before done, which may start the next read: clearing afterwards would wipe that
    // read's body_ and count.
    GiveBackBuffer();
    return done(end);
  }
  const size_t at = body_.size();
  // Room at most doubles once past kFirstRoom. If each read fills its room, a body of 20000 bytes
  // grows to 4096, 8192, 16384, then 20000.
  body_.resize(at + std::min(body_size_ - at, std::max(kFirstRoom, at)));
  stream_.async_read_some(asio::buffer(body_.data() + at, body_.size() - at),
                          [this, owner = std::move(owner), done = std::move(done), at](
                              asio::error_code ec, size_t received) mutable {
                            // Cuts off the room not filled, so that the size of body_ again counts
                            // received bytes alone.
                            body_.resize(at + received);
                            if (ec) return done(Ended(FrameEnd::Kind::kDropped));
                            const size_t owed =
                                body_.size() > kFreeBytes ? body_.size() - kFreeBytes : 0;
                            // owed is the total for this body, so just the growth is taken: going
                            // from 1000 to 3000 bytes past kFreeBytes takes 2000. buffered_
                            // changes only on success, so a refusal gives back what earlier reads
                            // took.
                            if (!budget_.Take(peer_, owed - buffered_, config_.max_message)) {
                              StopMessageTimer();
                              GiveBackBuffer();
                              return done(Refused(BudgetSpent()));
                            }
                            buffered_ = owed;
                            ReadBody(std::move(owner), std::move(done));
                          });
}

void FrameReader::GiveBackBuffer() {
  // Zeroing the count lets this run again, from Stop or the destructor, without giving the same
  // bytes back twice.
  budget_.GiveBack(peer_, std::exchange(buffered_, 0));
  body_ = std::string();
}

}  // namespace dictserver
