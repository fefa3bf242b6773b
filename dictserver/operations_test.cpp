// What an operator sees of a real dictserver process: the service manager's notify messages on a
// socket of the test's own, the unit's checked reload, the metrics endpoint (hostile scrapers
// included).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "testsupport/api_connect.h"
#include "testsupport/files.h"
#include "testsupport/raw_client.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/server_process.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Connect;

using testsupport::ConnectFrom;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Sends request and reads until the peer closes (or 10 s pass, so that a hang fails the test).
std::string Exchange(int fd, const std::string& request) {
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  for (pollfd entry{fd, POLLIN, 0}; poll(&entry, 1, 10000) > 0;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// A datagram socket bound at path, as the service manager's and the journal's sockets are.
base::UniqueFd BoundDatagramSocket(const fs::path& path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.string().size(), sizeof address.sun_path);
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

// The next datagram on fd; empty when none comes within 10 s.
std::string NextDatagram(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, 10000) <= 0) return "";
  char buffer[65536];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string Scrape(unsigned short port, const char* from = "127.0.0.1") {
  base::UniqueFd fd = ConnectFrom(port, from);
  return Exchange(fd.get(), "GET /metrics HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
}

// A served folder with one dictionary (user bob), its settings, and the server's log.
class OperationsTest : public testing::Test {
 protected:
  static constexpr const char* kPassword = "s3cret pw";

  void SetUp() override {
    fs::create_directories(root_ / "d");
    dictionary::Dictionary::Create((root_ / "d/X.ADD").string());
    dictionary::Dictionary::OpenForUpdate((root_ / "d/X.ADD").string()).AddUser("bob", kPassword);
    settings_ = root_ / "dictserver.ini";
    log_ = root_ / "server.log";
    WriteSettings("");
  }

  void TearDown() override {
    server_.reset();
    unsetenv("ACE_SETTINGS");
    unsetenv("NOTIFY_SOCKET");
  }

  void WriteSettings(const std::string& extra) {
    WriteFile(settings_, "[Server]\nListen = 127.0.0.1\nPort = 0\n[Roots]\nD = " +
                             (root_ / "d").string() + "\n" + extra);
  }

  void StartServer() {
    server_ = std::make_unique<testsupport::ServerProcess>(DICTSERVER_PATH, settings_.string(),
                                                           log_.string());
    UseServer();
  }

  // The engine's settings: the server just started, in clear.
  void UseServer() {
    WriteFile(root_ / "ace.ini", "[Remote]\nPort = " + std::to_string(server_->port()) +
                                     "\nConnectTimeout = 5\nReplyTimeout = 5\nTLS = disable\n");
    setenv("ACE_SETTINGS", (root_ / "ace.ini").c_str(), 1);
  }

  // Waits (at most 10 s) until the log holds text; returns the log.
  std::string WaitForLog(const std::string& text) {
    EXPECT_TRUE(testsupport::WaitForText(log_, text)) << "no \"" << text << "\" in:\n"
                                                      << ReadFile(log_);
    return ReadFile(log_);
  }

  // The port of the "metrics on" line of the log.
  unsigned short MetricsPort() {
    const std::string prefix = "metrics on 127.0.0.1:";
    const std::string log = WaitForLog(prefix);
    const size_t at = log.find(prefix);
    return at == std::string::npos
               ? 0
               : static_cast<unsigned short>(std::stoi(log.substr(at + prefix.size())));
  }

  std::string Login(const std::string& password) {
    const std::string path = "\\\\127.0.0.1:" + std::to_string(server_->port()) + "\\D\\X.ADD";
    testsupport::ConnectOutcome outcome = Connect(path, ADS_REMOTE_SERVER, "bob", password);
    if (outcome.code == AE_SUCCESS) AdsDisconnect(outcome.handle);
    return outcome.code == AE_SUCCESS ? "ok" : outcome.text;
  }

  const testsupport::ScratchFolder scratch_{"operations_test"};
  const fs::path root_ = scratch_.path();
  fs::path settings_;
  fs::path log_;
  std::unique_ptr<testsupport::ServerProcess> server_;
};

// The notify protocol, message by message, on a datagram socket that plays the service manager.
TEST_F(OperationsTest, TellsTheServiceManagerEachStep) {
  const fs::path socket_path = root_ / "notify";
  base::UniqueFd manager = BoundDatagramSocket(socket_path);
  auto next_message = [&] { return NextDatagram(manager.get()); };
  setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  StartServer();

  const std::string listening = "listening on 127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(next_message(),
            "READY=1\nSTATUS=" + listening + " without TLS; 1 root, 0 sessions open");
  for (const std::string& extra :
       {std::string("MaxSessions = 50\n"), std::string("Colour = blue\n")}) {
    std::string settings = ReadFile(settings_);
    settings.insert(settings.find("[Roots]"), extra);
    WriteFile(settings_, settings);
    kill(server_->pid(), SIGHUP);
    const std::string reloading = next_message();
    const std::string usec = reloading.substr(std::min(reloading.size(), size_t{27}));
    EXPECT_EQ(reloading.substr(0, 27), "RELOADING=1\nMONOTONIC_USEC=") << reloading;
    EXPECT_TRUE(!usec.empty() && usec.find_first_not_of("0123456789") == std::string::npos)
        << reloading;
    EXPECT_EQ(next_message().substr(0, 8), "READY=1\n");
  }
  kill(server_->pid(), SIGTERM);
  EXPECT_EQ(next_message(), "STOPPING=1");
  EXPECT_EQ(server_->Stop(), 0);
}

// The unit's ExecReload lines, run in order as the service manager runs them (stopping at the
// first that fails): a broken settings file fails the reload, and the server never hears of it.
TEST_F(OperationsTest, TheUnitsReloadChecksTheSettingsFirst) {
  std::vector<std::string> reload;
  std::istringstream unit(ReadFile(DICTSERVER_UNIT));
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("ExecReload=", 0) == 0) reload.push_back(line.substr(11));
  }
  ASSERT_EQ(reload.size(), 2u) << ReadFile(DICTSERVER_UNIT);
  StartServer();
  auto run = [&](std::string command) {
    for (auto [from, to] :
         {std::pair<std::string, std::string>{DICTSERVER_INSTALLED, DICTSERVER_PATH},
          {DICTSERVER_INSTALLED_SETTINGS, settings_.string()},
          {"$MAINPID", std::to_string(server_->pid())}}) {
      if (size_t at = command.find(from); at != std::string::npos)
        command.replace(at, from.size(), to);
    }
    return std::system((command + " 2>/dev/null >&2").c_str());
  };

  WriteFile(settings_, ReadFile(settings_) + "[Server]\nColour = blue\n");
  EXPECT_NE(run(reload[0]), 0);  // the service manager stops here: the reload fails
  WriteFile(settings_, ReadFile(settings_).substr(0, ReadFile(settings_).find("[Server]\nColour")) +
                           "[Metrics]\nPort = 0\n");
  ASSERT_EQ(run(reload[0]), 0);
  ASSERT_EQ(run(reload[1]), 0);
  const std::string log = WaitForLog("SIGHUP: read ");
  EXPECT_NE(log.find("[Metrics] added (kept until a restart)"), std::string::npos) << log;
  EXPECT_EQ(log.find("stay as they were"), std::string::npos) << log;
  EXPECT_EQ(server_->Stop(), 0);
}

// A login is counted by its outcome and timed; nothing in the text names a user, path or peer.
TEST_F(OperationsTest, MetricsCountLogins) {
  WriteSettings("[Metrics]\nListen = 127.0.0.1\nPort = 0\n");
  StartServer();
  const unsigned short port = MetricsPort();
  ASSERT_EQ(Login(kPassword), "ok");
  EXPECT_NE(Login("wrong"), "ok");
  // A session is counted as it ends, with its log line.
  WaitForLog("outcome=\"ok, goodbye\"");
  WaitForLog("outcome=\"failed: login\"");

  const std::string scrape = Scrape(port);
  EXPECT_EQ(scrape.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << scrape;
  EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << scrape;
  const std::string build_info =
      "\ndictserver_build_info{version=\"" + std::string(PROJECT1_VERSION) + "\"} 1\n";
  for (const char* line :
       {"\ndictserver_logins_total{outcome=\"ok\"} 1\n",
        "\ndictserver_logins_total{outcome=\"failed\"} 1\n",
        "\ndictserver_login_duration_seconds_count 2\n",
        "\ndictserver_login_duration_seconds_bucket{le=\"+Inf\"} 2\n",
        "\ndictserver_snapshot_loads_total{result=\"ok\"} 1\n", build_info.c_str()}) {
    EXPECT_NE(scrape.find(line), std::string::npos) << line << " not in:\n" << scrape;
  }
  for (const char* private_text : {"bob", "X.ADD", "127.0.0.1"}) {
    EXPECT_EQ(scrape.find(private_text), std::string::npos) << private_text;
  }
  EXPECT_NE(
      Exchange(ConnectFrom(port).get(), "POST /metrics HTTP/1.1\r\nHost: t\r\n\r\n").find("405"),
      std::string::npos);
  EXPECT_NE(Exchange(ConnectFrom(port).get(), "GET /other HTTP/1.1\r\nHost: t\r\n\r\n").find("404"),
            std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

// Scrapers that hold connections open, send headers without end, or come too many from one
// address cost the logins nothing, and an honest scraper from elsewhere is still answered.
TEST_F(OperationsTest, HostileScrapersCostLoginsNothing) {
  WriteSettings("[Metrics]\nPort = 0\n");
  StartServer();
  const unsigned short port = MetricsPort();
  std::vector<base::UniqueFd> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(ConnectFrom(port, "127.0.0.2"));
    send(holders.back().get(), "GET /metr", 9, MSG_NOSIGNAL);
  }
  // Past the limit of its address, a fifth is closed unanswered.
  EXPECT_EQ(Exchange(ConnectFrom(port, "127.0.0.2").get(), "GET /metrics HTTP/1.1\r\n\r\n"), "");
  // Headers past the request's memory are refused, not kept.
  const std::string huge =
      "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(size_t{64} * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(ConnectFrom(port, "127.0.0.3").get(), huge).find("200 OK"), std::string::npos);

  EXPECT_EQ(Login(kPassword), "ok");
  WaitForLog("outcome=\"ok, goodbye\"");
  EXPECT_NE(Scrape(port).find("dictserver_logins_total{outcome=\"ok\"} 1\n"), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0);
}

// Under systemd, standard error is the journal's stream, and each session goes to the journal
// with fields to filter on. The journal's socket is played by the test's own: the server runs in
// a mount namespace where /run/systemd/journal is the test's folder (so root only).
TEST_F(OperationsTest, SessionsGoToTheJournalWithFields) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  fs::create_directories(root_ / "journal");
  base::UniqueFd journal = BoundDatagramSocket(root_ / "journal/socket");
  const fs::path wrapper = root_ / "under-journal";
  WriteFile(wrapper,
            "#!/bin/sh\n"
            "exec unshare --mount --propagation private sh -c 'mount -t tmpfs none /run && "
            "mkdir -p /run/systemd/journal && mount --bind \"$0\" /run/systemd/journal && "
            "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && exec \"$@\"' " +
                (root_ / "journal").string() + " " DICTSERVER_PATH " \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  server_ = std::make_unique<testsupport::ServerProcess>(wrapper.string(), settings_.string(),
                                                         log_.string());
  UseServer();
  ASSERT_EQ(Login(kPassword), "ok");

  std::string entry;
  while (entry.find("DICTSERVER_USER=") == std::string::npos) {
    entry = NextDatagram(journal.get());
    ASSERT_NE(entry, "") << "no session entry in the journal";
  }
  for (const std::string field :
       {"\nPRIORITY=6\n", "\nDICTSERVER_USER=bob\n", "\nDICTSERVER_PATH=\\\\\\\\127.0.0.1:",
        "\nDICTSERVER_OUTCOME=ok, goodbye\n", "\nDICTSERVER_TLS=no\n", "\nDICTSERVER_RESUMED=no\n",
        "\nDICTSERVER_PEER=127.0.0.1:", "\nDICTSERVER_DURATION=0."}) {
    EXPECT_NE(("\n" + entry).find(field), std::string::npos) << field << " not in:\n" << entry;
  }
  EXPECT_EQ(entry.rfind("MESSAGE=peer=127.0.0.1:", 0), 0u) << entry;
  EXPECT_NE(entry.find(" tls=no path=\""), std::string::npos) << entry;
  EXPECT_NE(entry.find("\" user=\"bob\" outcome=\"ok, goodbye\" duration="), std::string::npos)
      << entry;
  EXPECT_EQ(ReadFile(log_).find("user="), std::string::npos) << "the line went to the journal only";
  EXPECT_EQ(server_->Stop(), 0);
}

}  // namespace
