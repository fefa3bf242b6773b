// The floor under a remote cycle on this machine: the same shape of work with nothing but TCP.
//
// A floor cycle is connect, `exchanges` small request/answer exchanges, close, between clients
// and an echo server that does no work of its own: one process per core, each with its own event
// loop (epoll) on the shared listening socket. Clients are separate processes, as cycle_client's
// are. Its rate and processor time per cycle say how much of a remote cycle's cost the kernel's
// TCP and the machine's scheduling take, and so how far above that the engine and dictserver are.
#pragma once

#include <chrono>

#include "bench/cycles.h"

namespace bench {

// Runs floor cycles of clients processes for run_time on 127.0.0.1; exits the benchmark with a
// message when the floor cannot be set up.
CycleFigures RunTcpFloor(int clients, int exchanges, std::chrono::milliseconds run_time);

}  // namespace bench
