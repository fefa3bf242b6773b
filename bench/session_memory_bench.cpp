// What a session costs dictserver in memory while it waits: the growth of the server's resident
// memory per session, for idle sessions in clear, idle sessions over TLS (handshake done, a folder
// opened, then nothing), and TLS handshakes stalled after the client's first flight (the server
// has answered and waits for the client's Finished). Each kind is opened N at a time while the
// ones before stay open, and each line is printed beside its target.
//
// Usage: session_memory_bench [N]   (default 2000; stalled handshakes: N / 4, at most 500, which
// the server's receive budget takes)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench/stats.h"
#include "protocol/wire.h"
#include "testsupport/server_process.h"
#include "testsupport/test_certificates.h"

namespace fs = std::filesystem;
namespace protocol = ace::protocol;

namespace {

constexpr long kIdleTlsTargetKiB = 16;

// A connection to 127.0.0.1:port from the loopback address 127.A.B.C that source names (host
// order), so that no one address meets the server's limits per address.
base::UniqueFd Connect(unsigned short port, uint32_t source) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    throw std::runtime_error("cannot connect to the server");
  }
  return fd;
}

void Send(int fd, const std::string& bytes) {
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("the server closed the connection");
  }
}

void Receive(int fd, size_t size) {
  std::string bytes(size, '\0');
  for (size_t got = 0; got < size;) {
    ssize_t n = recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) throw std::runtime_error("the server closed the connection");
    got += static_cast<size_t>(n);
  }
}

// Reads one frame over TLS and checks that it is a successful Result.
void ReceiveSuccess(SSL* ssl) {
  auto read = [ssl](size_t size) {
    std::string bytes(size, '\0');
    for (size_t got = 0, n = 0; got < size; got += n) {
      if (SSL_read_ex(ssl, bytes.data() + got, size - got, &n) != 1) {
        throw std::runtime_error("the server closed the TLS session");
      }
    }
    return bytes;
  };
  std::optional<protocol::Result> result =
      protocol::DecodeResult(read(protocol::BodyLength(read(protocol::kFrameHeaderSize))));
  if (!result || result->code != ace::code::kSuccess)
    throw std::runtime_error("the open was refused");
}

const std::string kOpenFolder = protocol::EncodeOpen({"D:\\tables", "", ""});

// A session in clear that has opened a folder and waits.
base::UniqueFd IdlePlain(unsigned short port, uint32_t source) {
  base::UniqueFd fd = Connect(port, source);
  Send(fd.get(), protocol::Hello() + kOpenFolder);
  Receive(fd.get(), protocol::kHelloSize + protocol::kFrameHeaderSize);
  return fd;
}

// Sends the hello and the offer of TLS and reads the server's answer.
base::UniqueFd OfferTls(unsigned short port, uint32_t source) {
  base::UniqueFd fd = Connect(port, source);
  const std::string offer = protocol::Hello() + protocol::EncodeTls(protocol::kTls);
  Send(fd.get(), offer);
  Receive(fd.get(), offer.size());
  return fd;
}

// A TLS session that has opened a folder and waits. The client's own TLS state is freed: only
// the server's is measured.
base::UniqueFd IdleTls(unsigned short port, uint32_t source, SSL_CTX* context) {
  base::UniqueFd fd = OfferTls(port, source);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd.get());
  const bool opened = SSL_connect(ssl) == 1 &&
                      SSL_write(ssl, kOpenFolder.data(), static_cast<int>(kOpenFolder.size())) > 0;
  if (opened) ReceiveSuccess(ssl);
  SSL_free(ssl);
  if (!opened) throw std::runtime_error("the TLS handshake failed");
  return fd;
}

// A TLS handshake left after the client's first flight, once the server's answer has come.
base::UniqueFd StalledHandshake(unsigned short port, uint32_t source, SSL_CTX* context) {
  base::UniqueFd fd = OfferTls(port, source);
  SSL* ssl = SSL_new(context);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_connect(ssl);  // writes the ClientHello into out and wants to read
  char* hello = nullptr;
  const long size = BIO_get_mem_data(out, &hello);
  Send(fd.get(), std::string(hello, static_cast<size_t>(size)));
  SSL_free(ssl);
  pollfd answer{fd.get(), POLLIN, 0};
  char first = 0;
  if (poll(&answer, 1, 10000) != 1 || recv(fd.get(), &first, 1, MSG_PEEK) != 1) {
    throw std::runtime_error("the server did not answer the TLS handshake");
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t sessions = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  if (sessions < 100) {
    std::fprintf(stderr, "usage: session_memory_bench [N]   (N >= 100, default 2000)\n");
    return 2;
  }
  const size_t stalled = std::min<size_t>(sessions / 4, 500);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // the server inherits it
  if (limit.rlim_cur < 2 * sessions + stalled + 100) {
    std::fprintf(stderr, "the open file limit (%lu) is too low for N = %zu\n",
                 static_cast<unsigned long>(limit.rlim_cur), sessions);
    return 1;
  }

  const fs::path folder =
      fs::temp_directory_path() / ("session_memory_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d" / "tables");
  int status = 0;
  try {
    testsupport::TestCertificates certificates(folder);
    std::ofstream(folder / "dictserver.ini")
        << "[Server]\nPort = 0\nMaxSessions = 100000\nMaxSessionsPerPeer = 100000"
        << "\nIdleTimeout = 3600\nHandshakeTimeout = 3600\n[Roots]\nD = " << (folder / "d").string()
        << "\n[TLS]\nCertificate = " << certificates.server.certificate.string()
        << "\nKey = " << certificates.server.key.string() << "\n";
    testsupport::ServerProcess server(DICTSERVER_PATH, (folder / "dictserver.ini").string(),
                                      (folder / "dictserver.log").string());
    const unsigned short port = server.port();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::vector<base::UniqueFd> open;
    open.reserve(2 * sessions + stalled);
    // Every loopback address from 127.1.0.1 on, one per connection.
    uint32_t source = 0x7f010001;
    // At rest: after a few sessions of each kind have set up what the workers keep for good.
    for (int warm = 0; warm < 32; ++warm) {
      IdlePlain(port, source++);
      IdleTls(port, source++, context);
      StalledHandshake(port, source++, context);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    struct Kind {
      const char* what;
      size_t count;
      long target_kib;  // 0: none
      std::function<base::UniqueFd()> open;
    } const kinds[] = {
        {"idle session in clear", sessions, 0, [&] { return IdlePlain(port, source++); }},
        {"idle session over TLS", sessions, kIdleTlsTargetKiB,
         [&] { return IdleTls(port, source++, context); }},
        {"stalled TLS handshake", stalled, 0,
         [&] { return StalledHandshake(port, source++, context); }},
    };
    std::printf("dictserver's resident memory per waiting session (N = %zu):\n", sessions);
    for (const Kind& kind : kinds) {
      const long before = bench::ResidentKiB(server.pid());
      for (size_t i = 0; i < kind.count; ++i) open.push_back(kind.open());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last ones settle
      const double per_session = static_cast<double>(bench::ResidentKiB(server.pid()) - before) /
                                 static_cast<double>(kind.count);
      std::printf("  %-24s %6zu of them: %7.2f KiB each", kind.what, kind.count, per_session);
      if (kind.target_kib != 0) {
        std::printf("   (target <= %ld KiB: %s)", kind.target_kib,
                    bench::Verdict(per_session <= static_cast<double>(kind.target_kib)));
      }
      std::printf("\n");
    }
    SSL_CTX_free(context);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_memory_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(folder);
  return status;
}
