// Loopback sockets for the fuzz targets that play one end of a session: blocking, IPv4, on
// 127.0.0.1 only. Any failure to set one up aborts (it is the harness that is broken, not the
// code under test).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/unique_fd.h"

namespace fuzz {

// A socket listening on 127.0.0.1 at a free port; *port receives the port.
base::UniqueFd Listen(uint16_t* port);
// A socket connected to 127.0.0.1:port; invalid when nothing accepts there.
base::UniqueFd Connect(uint16_t port);
// Sends bytes (as much as the peer takes), closes our sending side, then reads and drops what the
// peer sends until it closes or goes quiet for 5 s; fd closes on return.
void Play(base::UniqueFd fd, std::string_view bytes);

}  // namespace fuzz
