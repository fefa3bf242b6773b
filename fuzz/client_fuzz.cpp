// Fuzzes the engine's remote client with any bytes a server may send: a listener on loopback
// answers the client's connection with the input, then closes its sending side. The first byte
// chooses a dictionary login (odd) or a folder (even).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/secret.h"
#include "engine/remote_client.h"
#include "fuzz/loopback.h"

namespace {

struct Listener {
  Listener() : fd(fuzz::Listen(&port)) {}
  uint16_t port = 0;
  base::UniqueFd fd;
};

// The one place that knows how to ask the client for a session.
void OpenThroughClient(uint16_t port, bool dictionary) {
  std::string server = "\\\\127.0.0.1:" + std::to_string(port) + "\\D\\";
  const std::string path = server + (dictionary ? "DATA.ADD" : "TABLES");
  ace::ConnectRequest request{path, ace::ParsePath(path), dictionary ? "bob" : "",
                              base::Secret(dictionary ? "secret" : "")};
  ace::Settings settings;
  settings.connect_timeout = settings.reply_timeout = std::chrono::seconds(5);
  try {
    ace::OpenRemote(request, settings)->Close();
  } catch (const ace::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Listener listener;
  if (size == 0) return 0;
  std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::thread server(
      [&] { fuzz::Play(base::UniqueFd(accept(listener.fd.get(), nullptr, nullptr)), answer); });
  OpenThroughClient(listener.port, data[0] & 1);
  server.join();
  return 0;
}
