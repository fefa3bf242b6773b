// Fuzzes dictserver's sessions with any bytes a client may send: a real server, in this process,
// serving a root with a dictionary and a folder, is sent each input over loopback, then the
// client's side closes and the server's answers are read to the end.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "dictionary/dictionary.h"
#include "dictserver/config.h"
#include "dictserver/server.h"
#include "fuzz/loopback.h"
#include "fuzz/scratch.h"

namespace {

// The one place that knows how to make and start a server.
uint16_t StartServer() {
  std::filesystem::path root = fuzz::ScratchFolder("server_fuzz");
  std::filesystem::create_directory(root / "TABLES");
  dictionary::Dictionary::Create(root / "DATA.ADD");
  dictionary::Dictionary::OpenForUpdate(root / "DATA.ADD").AddUser("bob", "secret");

  dictserver::Config config;
  config.port = 0;
  config.max_sessions = 16;
  config.handshake_timeout = std::chrono::seconds(2);
  config.roots = {{"D", std::filesystem::canonical(root)}};
  static dictserver::Server server(config, /*settings_file=*/"");
  static std::thread serving([] { server.Run(); });
  // At exit the server is stopped as an administrator stops it, before anything it uses is gone.
  std::atexit([] {
    std::raise(SIGTERM);
    serving.join();
  });
  std::string listening = server.ListeningOn();
  return static_cast<uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = StartServer();
  base::UniqueFd fd = fuzz::Connect(port);
  if (fd.valid()) {
    fuzz::Play(std::move(fd), std::string_view(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
