// The engine and dictserver over a real link: two network namespaces joined by a veth pair, the
// server in one (at 192.0.2.1), the client in the other (at 192.0.2.2). The link is then cut,
// filtered with nftables and restored. Needs root (to make namespaces); skips otherwise. Nothing
// leaves the two namespaces: they have no route anywhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "engine/ace.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/server_process.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerAddress = "192.0.2.1";
constexpr const char* kClientAddress = "192.0.2.2";

int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using testsupport::ReadFile;
using testsupport::WaitForText;

struct Outcome {
  UNSIGNED32 code = AE_SUCCESS;
  std::string text;
};

// A client in its own process that has joined a network namespace: it opens a path through the
// engine's C API, reports, and holds the connection until told to close it.
class NamespacedClient {
 public:
  NamespacedClient(const std::string& netns, const fs::path& settings, const std::string& path) {
    base::PipeEnds to_parent = base::MakePipe();
    base::PipeEnds to_child = base::MakePipe();
    if (!to_parent.read.valid() || !to_child.read.valid()) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      to_parent.read.reset();
      to_child.write.reset();
      base::UniqueFd netns_fd(open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!netns_fd.valid() || setns(netns_fd.get(), CLONE_NEWNET) != 0) _exit(3);
      setenv("ACE_SETTINGS", settings.c_str(), 1);
      ADSHANDLE handle = 0;
      UNSIGNED32 code = AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, "bob", "secret", 0, &handle);
      Report(to_parent.write.get(), code);
      char go;
      if (code == AE_SUCCESS && read(to_child.read.get(), &go, 1) == 1) {
        Report(to_parent.write.get(), AdsDisconnect(handle));
      }
      _exit(0);
    }
    from_child_ = std::move(to_parent.read);
    to_child_ = std::move(to_child.write);
  }

  NamespacedClient(const NamespacedClient&) = delete;
  NamespacedClient& operator=(const NamespacedClient&) = delete;
  ~NamespacedClient() {
    to_child_.reset();
    from_child_.reset();
    int status;
    waitpid(pid_, &status, 0);
  }

  // How the connect ended.
  Outcome Connected() { return Next(); }
  // How the disconnect of an open connection ended.
  Outcome Disconnected() {
    (void)!write(to_child_.get(), "x", 1);
    return Next();
  }

 private:
  static void Report(int fd, UNSIGNED32 code) {
    char text[ADS_MAX_ERROR_LEN] = "";
    UNSIGNED16 size = sizeof text;
    UNSIGNED32 last = 0;
    AdsGetLastError(&last, text, &size);
    std::string message = std::to_string(code) + " " + text + '\0';
    (void)!write(fd, message.data(), message.size());
  }

  Outcome Next() {
    std::string message;
    char c;
    while (read(from_child_.get(), &c, 1) == 1 && c != '\0') message.push_back(c);
    if (message.empty()) return {AE_INTERNAL_ERROR, "the client process said nothing"};
    size_t space = message.find(' ');
    return {static_cast<UNSIGNED32>(std::stoul(message.substr(0, space))),
            message.substr(space + 1)};
  }

  pid_t pid_ = -1;
  base::UniqueFd from_child_;
  base::UniqueFd to_child_;
};

class NetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    std::string id = std::to_string(getpid());
    server_ns_ = "p1srv" + id;
    client_ns_ = "p1cli" + id;
    server_link_ = "p1s" + id;
    client_link_ = "p1c" + id;
    if (Shell("ip netns add " + server_ns_) != 0) {
      GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
    }
    made_ = true;
    ASSERT_EQ(Shell("ip netns add " + client_ns_), 0);
    ASSERT_EQ(Shell("ip link add " + server_link_ + " netns " + server_ns_ +
                    " type veth peer name " + client_link_ + " netns " + client_ns_),
              0);
    ASSERT_EQ(InServer("ip addr add " + std::string(kServerAddress) + "/24 dev " + server_link_),
              0);
    ASSERT_EQ(InClient("ip addr add " + std::string(kClientAddress) + "/24 dev " + client_link_),
              0);
    ASSERT_EQ(InServer("ip link set " + server_link_ + " up"), 0);
    ASSERT_EQ(InClient("ip link set " + client_link_ + " up"), 0);
    ASSERT_EQ(InServer("ip link set lo up"), 0);
    ASSERT_EQ(InClient("ip link set lo up"), 0);

    fs::create_directory(root_ / "d");
    dictionary::Dictionary::Create((root_ / "d" / "DATA.ADD").string());
    dictionary::Dictionary::OpenForUpdate((root_ / "d" / "DATA.ADD").string())
        .AddUser("bob", "secret");
    std::ofstream(root_ / "dictserver.ini")
        << "[Server]\nListen = " << kServerAddress
        << "\nPort = 0\nHandshakeTimeout = 3\n"
        // A vanished peer is found in three seconds instead of a minute.
        << "KeepaliveIdle = 1\nKeepaliveInterval = 1\nKeepaliveProbes = 2\n"
        << "[Roots]\nD = " << (root_ / "d").string() << "\n";
    std::ofstream(root_ / "ace.ini") << "[Remote]\nConnectTimeout = 2\nReplyTimeout = 2\n";
    // The server runs inside its namespace: "ip netns exec" joins it, then becomes dictserver.
    std::ofstream(root_ / "dictserver-in-netns")
        << "#!/bin/sh\nexec ip netns exec " << server_ns_ << " " << DICTSERVER_PATH << " \"$@\"\n";
    fs::permissions(root_ / "dictserver-in-netns", fs::perms::owner_all);
    server_ = std::make_unique<testsupport::ServerProcess>((root_ / "dictserver-in-netns").string(),
                                                           (root_ / "dictserver.ini").string(),
                                                           (root_ / "server.log").string());
  }

  // Always undone, whatever failed: the server, the namespaces (and the veth pair in them).
  void TearDown() override {
    server_.reset();
    if (made_) {
      Shell("ip netns del " + server_ns_);
      Shell("ip netns del " + client_ns_);
    }
  }

  int InServer(const std::string& command) {
    return Shell("ip netns exec " + server_ns_ + " " + command);
  }
  int InClient(const std::string& command) {
    return Shell("ip netns exec " + client_ns_ + " " + command);
  }

  // An nftables rule in the server's namespace, e.g. Filter("input", "tcp dport 1 drop").
  void Filter(const std::string& hook, const std::string& rule) {
    ASSERT_EQ(InServer("nft add table inet p1test"), 0);
    ASSERT_EQ(InServer("nft add chain inet p1test " + hook + " '{ type filter hook " + hook +
                       " priority 0; }'"),
              0);
    ASSERT_EQ(InServer("nft add rule inet p1test " + hook + " " + rule), 0);
  }
  void Unfilter() { ASSERT_EQ(InServer("nft delete table inet p1test"), 0); }

  NamespacedClient Client() {
    return NamespacedClient(client_ns_, root_ / "ace.ini", Dictionary());
  }
  std::string Dictionary() const {
    return "\\\\" + std::string(kServerAddress) + ":" + std::to_string(server_->port()) +
           "\\D\\DATA.ADD";
  }
  std::string Port() const { return std::to_string(server_->port()); }
  fs::path Log() const { return root_ / "server.log"; }

  // A whole check over the link: login, then goodbye.
  void ExpectCheckWorks() {
    NamespacedClient client = Client();
    Outcome connected = client.Connected();
    ASSERT_EQ(connected.code, AE_SUCCESS) << connected.text;
    EXPECT_EQ(client.Disconnected().code, AE_SUCCESS);
  }

  std::string server_ns_, client_ns_, server_link_, client_link_;
  bool made_ = false;
  const testsupport::ScratchFolder scratch_{"network_test"};
  const fs::path root_ = scratch_.path();
  std::unique_ptr<testsupport::ServerProcess> server_;
};

TEST_F(NetworkTest, ChecksOverTheLink) {
  ExpectCheckWorks();
  EXPECT_TRUE(WaitForText(Log(), "outcome=\"ok, goodbye\"", std::chrono::seconds(10)));
}

TEST_F(NetworkTest, ConnectTimesOutWhenTheServersAddressDropsPackets) {
  Filter("input", "tcp dport " + Port() + " drop");
  Outcome outcome = Client().Connected();
  EXPECT_EQ(outcome.code, AE_NO_SERVER);
  EXPECT_NE(outcome.text.find("(ConnectTimeout)"), std::string::npos) << outcome.text;

  Unfilter();
  ExpectCheckWorks();
}

TEST_F(NetworkTest, LinkCutMidLoginEndsBothSides) {
  // The client's proof (its SCRAM client-final message, "c=biws,...", 9 bytes into the frame)
  // never reaches the server: the client has its challenge and waits for the verdict.
  Filter("input", "tcp dport " + Port() + " @ih,72,48 0x633d62697773 drop");
  Outcome outcome = Client().Connected();
  EXPECT_EQ(outcome.code, AE_SERVER_UNREACHABLE);
  EXPECT_NE(outcome.text.find("stopped answering for 2 s (ReplyTimeout)"), std::string::npos)
      << outcome.text;
  EXPECT_TRUE(
      WaitForText(Log(), "outcome=\"cut off: handshake timeout\"", std::chrono::seconds(30)))
      << ReadFile(Log());

  Unfilter();
  ExpectCheckWorks();
}

TEST_F(NetworkTest, LinkCutMidSessionFreesTheSessionAndComesBack) {
  NamespacedClient client = Client();
  ASSERT_EQ(client.Connected().code, AE_SUCCESS);
  ASSERT_EQ(InClient("ip link set " + client_link_ + " down"), 0);
  // The handle is freed although the goodbye cannot arrive.
  EXPECT_EQ(client.Disconnected().code, AE_SUCCESS);
  // The server finds out by itself that its peer is gone, and ends the session.
  EXPECT_TRUE(WaitForText(Log(), "outcome=\"ok, connection dropped\"", std::chrono::seconds(10)))
      << ReadFile(Log());

  ASSERT_EQ(InClient("ip link set " + client_link_ + " up"), 0);
  ExpectCheckWorks();
}

}  // namespace
