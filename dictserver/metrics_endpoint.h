// The [Metrics] endpoint: GET /metrics over plain HTTP, answered with Metrics::Render() as
// "text/plain; version=0.0.4", through libmicrohttpd on a thread of its own.
//
// A scraper never reaches the sessions: a scrape reads atomics only, on that thread, so a slow,
// hostile or numerous scraper costs logins nothing but that thread's processor time. Its own
// limits (kept in metrics_endpoint.cpp and stated in dictserver(8)): 16 connections at once, 4
// from one address, 5 s without progress ends a connection, and a request's headers within
// 16 KiB. Anything but GET or HEAD of /metrics gets 404 or 405.
#pragma once

#include <memory>
#include <string>

struct MHD_Daemon;

namespace dictserver {

class MetricsEndpoint {
 public:
  // Listens on listen:port (port 0 picks a free one); throws std::runtime_error naming the
  // address when it cannot.
  MetricsEndpoint(const std::string& listen, unsigned short port);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // "HOST:PORT" as bound; IPv6 in brackets.
  std::string ListeningOn() const { return listening_on_; }

 private:
  std::unique_ptr<MHD_Daemon, void (*)(MHD_Daemon*)> daemon_;
  std::string listening_on_;
};

}  // namespace dictserver
