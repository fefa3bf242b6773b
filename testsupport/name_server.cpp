#include "testsupport/name_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

namespace testsupport {
namespace {

constexpr size_t kHeaderSize = 12;

// The end of the question that starts at the header's end of query (its name's labels, then
// type and class); 0 when the query is malformed.
size_t QuestionEnd(const uint8_t* query, size_t size) {
  size_t at = kHeaderSize;
  while (at < size && query[at] != 0) at += 1 + query[at];
  return at + 1 + 4 <= size ? at + 1 + 4 : 0;
}

}  // namespace

NameServer::NameServer(Kind kind) : socket_(LoopbackSocket::kDatagram), stop_(base::MakePipe()) {
  if (kind == kNoSuchName) thread_ = std::thread([this] { Answer(); });
}

NameServer::~NameServer() {
  stop_.write.reset();
  if (thread_.joinable()) thread_.join();
}

// Each query comes back as its answer: the same id and question, with the flags of a response
// whose code is "no such name", and no records (RFC 1035, 4.1.1).
void NameServer::Answer() {
  for (;;) {
    pollfd entries[] = {{socket_.fd(), POLLIN, 0}, {stop_.read.get(), POLLIN, 0}};
    if (poll(entries, 2, -1) < 0 || entries[1].revents != 0) return;
    uint8_t message[512];
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = recvfrom(socket_.fd(), message, sizeof message, 0,
                               reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < static_cast<ssize_t>(kHeaderSize)) continue;
    const size_t end = QuestionEnd(message, static_cast<size_t>(n));
    if (end == 0) continue;
    const uint8_t recursion_desired = message[2] & 0x01;
    message[2] = 0x80 | recursion_desired;  // a response to a standard query
    message[3] = 0x80 | 0x03;               // recursion available; NXDOMAIN
    for (size_t count = 6; count < kHeaderSize; ++count) message[count] = 0;  // no records
    sendto(socket_.fd(), message, end, 0, reinterpret_cast<sockaddr*>(&from), from_size);
  }
}

}  // namespace testsupport
