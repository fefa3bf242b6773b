/*
 * Plays its one exchange on a thread started only once listener_ exists, and gives up without an
 * answer if the hello or the open request is cut short or does not decode.
 */
#include "testsupport/hostile_server.h"

#include <poll.h>
#include <sys/socket.h>

#include "testsupport/raw_client.h"

namespace protocol = ace::protocol;

namespace testsupport {

HostileServer::HostileServer(std::function<std::string(const protocol::Open&)> reply,
                             std::string hello)
    : listener_(LoopbackSocket::kListening) {
  thread_ = std::thread([this, reply = std::move(reply), hello = std::move(hello)] {
    pollfd entry{listener_.fd(), POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0) return;
    RawClient engine(base::UniqueFd(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC)));
    const std::string header =
        engine.ReadExactly(protocol::kHelloSize + protocol::kFrameHeaderSize);
    if (header.size() < protocol::kHelloSize + protocol::kFrameHeaderSize) return;
    // The frame header that follows the hello gives the body's length, so just one request is
    // read.
    std::optional<protocol::Open> open = protocol::DecodeOpen(
        engine.ReadExactly(protocol::BodyLength(header.substr(protocol::kHelloSize))));
    if (!open) return;
    engine.Send(hello + reply(*open));
    engine.ReadUntilClosed();
  });
}

// The thread uses listener_, so it must end before the members are destroyed.
HostileServer::~HostileServer() { thread_.join(); }

}  // namespace testsupport
