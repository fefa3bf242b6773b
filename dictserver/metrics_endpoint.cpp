/*
 * Starts an HTTP daemon in the constructor and answers its requests from process-wide counters.
 * The constructor builds the socket address, starts the daemon with Answer as its handler and then
 * records the bound port; a failure to start throws, so a finished object has a running daemon.
 * Answer picks status and text from the URL and method, and Reply builds, queues and releases the
 * response. Requests share no state of their own here.
 */
#include "dictserver/metrics_endpoint.h"

#include <microhttpd.h>

#include <asio/ip/tcp.hpp>
#include <cstring>
#include <stdexcept>

#include "dictserver/log.h"
#include "dictserver/metrics.h"

namespace dictserver {
namespace {

constexpr unsigned kConnections = 16;
constexpr unsigned kConnectionsPerAddress = 4;
constexpr unsigned kTimeoutSeconds = 5;
constexpr size_t kRequestMemory = size_t{16} * 1024;

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* allow = nullptr) {
  // The body is copied because callers pass temporaries, which are gone once Answer returns, while
  // the library may still be sending.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          status == MHD_HTTP_OK ? "text/plain; version=0.0.4; charset=utf-8"
                                                : "text/plain; charset=utf-8");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up this function's reference only; a queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  if (std::strcmp(url, "/metrics") != 0) {
    return Reply(connection, MHD_HTTP_NOT_FOUND, "dictserver serves GET /metrics only\n");
  }
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET\n", "GET, HEAD");
  }
  return Reply(connection, MHD_HTTP_OK, Metrics::Process().Render());
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(const std::string& listen, unsigned short port)
    : daemon_(nullptr, MHD_stop_daemon) {
  asio::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(listen, ec), port);
  if (ec) throw std::runtime_error("[Metrics] Listen = \"" + listen + "\" is not an IP address");
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
  if (endpoint.address().is_v6()) flags |= MHD_USE_IPv6;
  // The options travel as C varargs, which nothing converts to the expected type: the three
  // connection limits must be unsigned int, the memory limit size_t, and MHD_OPTION_END must close
  // the list.
  daemon_.reset(MHD_start_daemon(
      flags, port, nullptr, nullptr, &Answer, nullptr, MHD_OPTION_SOCK_ADDR, endpoint.data(),
      MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory, MHD_OPTION_END));
  if (!daemon_) {
    throw std::runtime_error("cannot serve metrics on " + EndpointName(endpoint) +
                             "; choose another [Metrics] Listen or Port");
  }
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(daemon_.get(), MHD_DAEMON_INFO_BIND_PORT);
  listening_on_ = EndpointName({endpoint.address(), bound != nullptr ? bound->port : port});
}

MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace dictserver
