// dictserver and the engine's remote server together: a real dictserver process on 127.0.0.1,
// reached through the engine's C API or, to misbehave on purpose, through a raw socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "dictionary/dictionary.h"
#include "dictionary/interrupted_change.h"
#include "dictserver/server_process.h"
#include "engine/ace.h"
#include "engine/protocol.h"
#include "engine/scram_exchange.h"

namespace fs = std::filesystem;
namespace protocol = ace::protocol;

namespace {

constexpr UNSIGNED16 kRemote = ADS_REMOTE_SERVER;
constexpr UNSIGNED16 kBoth = ADS_REMOTE_SERVER | ADS_LOCAL_SERVER;

struct Outcome {
  UNSIGNED32 code = AE_SUCCESS;
  std::string text;
  ADSHANDLE handle = 0;
};

Outcome Connect(const std::string& path, UNSIGNED16 types, const std::string& user = "",
                const std::string& password = "") {
  Outcome outcome;
  outcome.code =
      AdsConnect60(path.c_str(), types, user.c_str(), password.c_str(), 0, &outcome.handle);
  if (outcome.code != AE_SUCCESS) {
    char text[ADS_MAX_ERROR_LEN];
    UNSIGNED16 size = sizeof text;
    UNSIGNED32 code = 0;
    AdsGetLastError(&code, text, &size);
    outcome.text = text;
  }
  return outcome;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// A socket connected to 127.0.0.1:port, for a client that misbehaves.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawClient() { close(fd_); }

  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Everything the server sends until it closes the connection (at most 10 s, so that a server
  // that never closes fails the test instead of hanging it); closed() tells which it was.
  std::string ReadUntilClosed() {
    std::string got;
    for (int waited = 0; waited < 100; ++waited) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  bool closed() const { return closed_; }

  // The next size bytes (fewer if the connection closes or 10 s pass).
  std::string ReadExactly(size_t size) {
    std::string got;
    for (int waited = 0; waited < 100 && got.size() < size; ++waited) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, size - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool closed_ = false;
};

// The result message that follows the server's hello in bytes, if that is what they hold.
std::optional<protocol::Result> ResultAfterHello(const std::string& bytes) {
  if (bytes.size() < protocol::kHelloSize + protocol::kFrameHeaderSize ||
      protocol::ParseHello(bytes.substr(0, protocol::kHelloSize)) != protocol::kVersion) {
    return std::nullopt;
  }
  return protocol::DecodeResult(bytes.substr(protocol::kHelloSize + protocol::kFrameHeaderSize));
}

// A field that the server at port offers user for a login to the dictionary at path, of its
// SCRAM server-first message ("r=NONCE,s=SALT,i=ITERATIONS"): 's' the salt, 'i' the count.
std::string Offered(unsigned short port, const std::string& path, const std::string& user,
                    char field = 's') {
  RawClient client(port);
  std::optional<std::string> client_first = ace::ScramClient(user, "any").First();
  if (!client_first) return "";
  client.Send(protocol::Hello() + protocol::EncodeOpen({path, user, *client_first}));
  std::string header = client.ReadExactly(protocol::kHelloSize + protocol::kFrameHeaderSize);
  if (header.size() != protocol::kHelloSize + protocol::kFrameHeaderSize) return "";
  std::optional<std::string> server_first = protocol::DecodeSasl(
      client.ReadExactly(protocol::BodyLength(header.substr(protocol::kHelloSize))));
  if (!server_first) return "";
  size_t value = server_first->find(std::string(",") + field + "=");
  if (value == std::string::npos) return "";
  value += 3;
  return server_first->substr(value, server_first->find(',', value) - value);
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A temp folder with two served roots and one folder outside them:
//   d/data/BRAMBLE.ADD  (user bob)   served as drive D and share "D"
//   d/tables/                        a folder of free tables
//   d/out -> ../secret               a symbolic link out of the root
//   company/X.ADD       (user bob)   served as share "company"
//   secret/S.ADD        (user bob)   served by no root
class DictServerTest : public testing::Test {
 protected:
  static constexpr const char* kPassword = "s3cret pw";

  void SetUp() override {
    char pattern[] = "/tmp/dictserver_test.XXXXXX";
    root_ = fs::path(mkdtemp(pattern));
    fs::create_directories(root_ / "d" / "data");
    fs::create_directories(root_ / "d" / "tables");
    fs::create_directories(root_ / "company");
    fs::create_directories(root_ / "secret");
    fs::create_directory_symlink("../secret", root_ / "d" / "out");
    for (fs::path file :
         {root_ / "d/data/BRAMBLE.ADD", root_ / "company/X.ADD", root_ / "secret/S.ADD"}) {
      dictionary::Dictionary::Create(file.string());
      dictionary::Dictionary::OpenForUpdate(file.string()).AddUser("bob", kPassword);
    }
    log_ = root_ / "server.log";
    WriteConfig("");
  }

  void TearDown() override {
    server_.reset();
    unsetenv("ACE_SETTINGS");
    fs::remove_all(root_);
  }

  // The server's settings: the roots above, port (0: any free one) and extra [Server] lines.
  void WriteConfig(const std::string& extra, unsigned short port = 0) {
    Write(root_ / "dictserver.ini", "[Server]\nListen = 127.0.0.1\nPort = " + std::to_string(port) +
                                        "\n" + extra + "[Roots]\nD = " + (root_ / "d").string() +
                                        "\ncompany = " + (root_ / "company").string() + "\n");
  }

  // The engine's settings: this machine's dictserver at port, and short timeouts.
  void WriteAceSettings(unsigned short port) {
    Write(root_ / "ace.ini", "[Remote]\nPort = " + std::to_string(port) +
                                 "\nConnectTimeout = 2\nReplyTimeout = 0.5\n");
    setenv("ACE_SETTINGS", (root_ / "ace.ini").c_str(), 1);
  }

  void StartServer() {
    server_ = std::make_unique<dictserver::ServerProcess>(
        DICTSERVER_PATH, (root_ / "dictserver.ini").string(), log_.string());
    WriteAceSettings(server_->port());
  }

  std::string Unc(const std::string& rest) const {
    return "\\\\127.0.0.1:" + std::to_string(server_->port()) + "\\" + rest;
  }

  fs::path root_;
  fs::path log_;
  std::unique_ptr<dictserver::ServerProcess> server_;
};

TEST_F(DictServerTest, OpensDictionariesAndFoldersInsideItsRoots) {
  StartServer();
  const std::string paths[] = {
      Unc("D\\data\\BRAMBLE.ADD"),
      Unc("company/x.add"),  // any case, '/' too
      "\\\\[::ffff:127.0.0.1]:" + std::to_string(server_->port()) + "\\D\\data\\bramble.add",
      "D:\\DATA\\Bramble.Add",                  // drive path: this machine's server
      (root_ / "d/data/BRAMBLE.ADD").string(),  // absolute, inside a root
      Unc("D\\tables"),                         // a folder of free tables
  };
  for (const std::string& path : paths) {
    Outcome outcome = Connect(path, kRemote, "BOB", kPassword);
    EXPECT_EQ(outcome.code, AE_SUCCESS) << path << ": " << outcome.text;
    EXPECT_EQ(AdsDisconnect(outcome.handle), AE_SUCCESS);
  }
  EXPECT_EQ(server_->Stop(), 0);

  const std::string log = Read(log_);
  EXPECT_NE(
      log.find("path=\"" + Unc("D\\data\\BRAMBLE.ADD") + "\" user=\"BOB\" outcome=\"ok, goodbye\""),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password reached the log";
}

TEST_F(DictServerTest, UnknownUserAndWrongPasswordFailAlike) {
  StartServer();
  Outcome wrong_password = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "bob", "guess");
  Outcome unknown_user = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "eve", kPassword);
  EXPECT_EQ(wrong_password.code, AE_LOGIN_FAILED);
  EXPECT_EQ(unknown_user.code, AE_LOGIN_FAILED);
  std::string unknown_text = unknown_user.text;
  unknown_text.replace(unknown_text.find("\"eve\""), 5, "\"bob\"");
  EXPECT_EQ(unknown_text, wrong_password.text);
  EXPECT_NE(wrong_password.text.find("127.0.0.1:" + std::to_string(server_->port())),
            std::string::npos)
      << wrong_password.text;
  EXPECT_EQ(wrong_password.text.find("guess"), std::string::npos);
}

// An unknown user is offered a salt that stays the same across restarts of the server (and on
// every server of the file), as a real user's does; otherwise asking twice would tell them apart.
TEST_F(DictServerTest, UnknownUserIsOfferedTheSameSaltAfterARestart) {
  const std::string bramble = "D:\\data\\BRAMBLE.ADD";
  std::string eve[2], bob[2];
  for (int run = 0; run < 2; ++run) {
    StartServer();
    eve[run] = Offered(server_->port(), bramble, "eve");
    bob[run] = Offered(server_->port(), bramble, "bob");
    EXPECT_EQ(Offered(server_->port(), bramble, "EVE"), eve[run]);
    EXPECT_NE(Offered(server_->port(), Unc("company\\X.ADD"), "eve"), eve[run])
        << "each dictionary has a secret of its own";
    EXPECT_EQ(Connect(bramble, kRemote, "eve", kPassword).code, AE_LOGIN_FAILED);
    EXPECT_EQ(server_->Stop(), 0);
  }
  EXPECT_EQ(bob[0], dictionary::Dictionary::OpenReadOnly((root_ / "d/data/BRAMBLE.ADD").string())
                        .FindUser("bob")
                        ->salt);
  EXPECT_FALSE(eve[0].empty());
  EXPECT_EQ(eve[1], eve[0]);
  EXPECT_EQ(bob[1], bob[0]);
  EXPECT_NE(eve[0], bob[0]);
}

// Each commit is seen at the next login, however close together (within one tick of the file's
// clock, too: the header's change counter tells them apart).
TEST_F(DictServerTest, SeesEveryChangeAtTheNextLogin) {
  StartServer();
  const std::string path = Unc("D\\data\\BRAMBLE.ADD");
  const std::string file = (root_ / "d/data/BRAMBLE.ADD").string();
  auto logs_in = [&](const std::string& password) {
    Outcome outcome = Connect(path, kRemote, "bob", password);
    AdsDisconnect(outcome.handle);
    return outcome.code == AE_SUCCESS;
  };
  EXPECT_TRUE(logs_in(kPassword));
  EXPECT_TRUE(logs_in(kPassword));
  const char* passwords[] = {"changed pw", "changed again", "and again"};
  const char* previous = kPassword;
  for (const char* password : passwords) {
    dictionary::Dictionary::OpenForUpdate(file).SetPassword("bob", password);
    EXPECT_FALSE(logs_in(previous)) << previous;
    EXPECT_TRUE(logs_in(password)) << password;
    previous = password;
  }
  dictionary::Dictionary::OpenForUpdate(file).DeleteUser("bob");
  EXPECT_FALSE(logs_in(previous));
}

// A writer killed in the middle of a change: both servers say so and name the command that ends
// it, rather than "permission denied"; once it has run, logins work again.
TEST_F(DictServerTest, InterruptedChangeIsReportedWithItsRemedy) {
  const std::string file = (root_ / "d/data/BRAMBLE.ADD").string();
  ASSERT_TRUE(dictionary::InterruptChange(file));
  StartServer();
  const std::string paths[] = {Unc("D\\data\\BRAMBLE.ADD"), file};
  const UNSIGNED16 types[] = {kRemote, ADS_LOCAL_SERVER};
  for (int i = 0; i < 2; ++i) {
    Outcome outcome = Connect(paths[i], types[i], "bob", kPassword);
    EXPECT_EQ(outcome.code, AE_DAMAGED_DICTIONARY) << outcome.text;
    EXPECT_NE(outcome.text.find("interrupted and awaits recovery"), std::string::npos)
        << outcome.text;
    EXPECT_NE(outcome.text.find("dictadmin recover"), std::string::npos) << outcome.text;
  }
  ASSERT_TRUE(dictionary::Dictionary::Recover(file));
  for (int i = 0; i < 2; ++i) {
    Outcome outcome = Connect(paths[i], types[i], "bob", kPassword);
    EXPECT_EQ(outcome.code, AE_SUCCESS) << outcome.text;
    AdsDisconnect(outcome.handle);
  }
}

// An unknown name is offered the count most users of that dictionary have, as one of them would.
TEST_F(DictServerTest, UnknownUserIsOfferedTheCommonIterationCount) {
  {
    auto bramble = dictionary::Dictionary::OpenForUpdate((root_ / "d/data/BRAMBLE.ADD").string());
    bramble.AddUser("carol", kPassword, 20000);
    bramble.AddUser("dave", kPassword, 20000);
  }
  StartServer();
  const std::string path = Unc("D\\data\\BRAMBLE.ADD");
  EXPECT_EQ(Offered(server_->port(), path, "carol", 'i'), "20000");
  EXPECT_EQ(Offered(server_->port(), path, "eve", 'i'), "20000");
  EXPECT_EQ(Offered(server_->port(), path, "bob", 'i'), "4096");
  EXPECT_EQ(Offered(server_->port(), Unc("company\\X.ADD"), "eve", 'i'), "4096");
}

// A local user who may rename entries inside a root swaps, again and again, an empty folder with a
// link out of the root, and a dictionary with a FIFO: no login reaches the dictionary outside, and
// none waits on the FIFO, at the server or at the engine's local server.
TEST_F(DictServerTest, RenamesDuringLoginsNeitherLeadOutNorBlock) {
  fs::create_directory(root_ / "d" / "race");
  fs::create_directory_symlink("../secret", root_ / "d" / "race_link");
  fs::copy_file(root_ / "d/data/BRAMBLE.ADD", root_ / "d/data/SWAP.ADD");
  ASSERT_EQ(mkfifo((root_ / "d/data/fifo").c_str(), 0600), 0);
  StartServer();
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path pairs[2][2] = {{root_ / "d/race", root_ / "d/race_link"},
                                  {root_ / "d/data/SWAP.ADD", root_ / "d/data/fifo"}};
    while (!done) {
      for (const auto& pair : pairs) {
        renameat2(AT_FDCWD, pair[0].c_str(), AT_FDCWD, pair[1].c_str(), RENAME_EXCHANGE);
      }
    }
  });
  std::map<UNSIGNED32, int> race, swap;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    Outcome outside = Connect(Unc("D\\race\\S.ADD"), kRemote, "bob", kPassword);
    AdsDisconnect(outside.handle);
    ++race[outside.code];
    Outcome swapped = Connect(Unc("D\\data\\SWAP.ADD"), kRemote, "bob", kPassword);
    AdsDisconnect(swapped.handle);
    ++swap[swapped.code];
    Outcome local =
        Connect((root_ / "d/data/SWAP.ADD").string(), ADS_LOCAL_SERVER, "bob", kPassword);
    AdsDisconnect(local.handle);
    ++swap[local.code];
  }
  done = true;
  swapper.join();
  EXPECT_EQ(race.count(AE_SUCCESS), 0u) << "a login reached a dictionary outside the root";
  for (const auto& [code, count] : race) {
    EXPECT_TRUE(code == AE_NOT_FOUND || code == AE_NOT_SERVED) << code << " x" << count;
  }
  for (const auto& [code, count] : swap) {
    EXPECT_TRUE(code == AE_SUCCESS || code == AE_NOT_A_DICTIONARY || code == AE_NOT_FOUND)
        << code << " x" << count;
  }
  EXPECT_GT(swap[AE_SUCCESS], 0);
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(DictServerTest, RefusesEveryWayOutOfItsRoots) {
  StartServer();
  const std::string paths[] = {
      "E:\\data\\BRAMBLE.ADD",            // a drive it does not serve
      Unc("nosuch\\X.ADD"),               // a share it does not serve
      "D:\\data\\..\\..\\secret\\S.ADD",  // ".." out of the root
      Unc("company\\..\\secret\\S.ADD"),
      Unc("D\\out\\S.ADD"),               // a symbolic link out of the root
      (root_ / "secret/S.ADD").string(),  // absolute, outside every root
      (root_ / "d/../secret/S.ADD").string(),
  };
  for (const std::string& path : paths) {
    Outcome outcome = Connect(path, kRemote, "bob", kPassword);
    EXPECT_EQ(outcome.code, AE_NOT_SERVED) << path << ": " << outcome.text;
    // The text quotes the path as given; beyond that it must not show where a root lies.
    std::string text = outcome.text;
    if (size_t quoted = text.find(path); quoted != std::string::npos)
      text.erase(quoted, path.size());
    for (const char* folder : {"d", "company"}) {
      EXPECT_EQ(text.find((root_ / folder).string()), std::string::npos)
          << "the text shows a served folder: " << outcome.text;
    }
  }
}

TEST_F(DictServerTest, FallsBackToTheLocalServerOnlyWhenNoServerAnswers) {
  WriteAceSettings(FreePort());
  const std::string local = (root_ / "secret/S.ADD").string();
  Outcome fallback = Connect(local, kBoth, "bob", kPassword);
  EXPECT_EQ(fallback.code, AE_SUCCESS) << fallback.text;
  AdsDisconnect(fallback.handle);

  Outcome remote_only = Connect(local, kRemote, "bob", kPassword);
  EXPECT_EQ(remote_only.code, AE_NO_SERVER);
  EXPECT_NE(remote_only.text.find("127.0.0.1:"), std::string::npos) << remote_only.text;

  // With a server answering "not served", the local server does not stand in.
  StartServer();
  EXPECT_EQ(Connect(local, kBoth, "bob", kPassword).code, AE_NOT_SERVED);
}

TEST_F(DictServerTest, ServerThatNeverAnswersTimesOut) {
  // A listening socket that nobody accepts from: the kernel completes the connection, and then
  // nothing ever answers.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t size = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));
  WriteAceSettings(ntohs(address.sin_port));

  Outcome outcome = Connect("\\\\127.0.0.1:" + port + "\\D\\x.ADD", kRemote, "bob", kPassword);
  EXPECT_EQ(outcome.code, AE_NO_SERVER);
  EXPECT_NE(outcome.text.find("127.0.0.1:" + port), std::string::npos) << outcome.text;
  EXPECT_NE(outcome.text.find("did not answer within 0.5 s (ReplyTimeout)"), std::string::npos)
      << outcome.text;
  close(silent);
}

TEST_F(DictServerTest, SurvivesTheServerGoingAwayAndComingBack) {
  StartServer();
  const unsigned short port = server_->port();
  const std::string path = Unc("D\\data\\BRAMBLE.ADD");
  Outcome first = Connect(path, kBoth, "bob", kPassword);
  ASSERT_EQ(first.code, AE_SUCCESS) << first.text;

  server_->Kill();
  EXPECT_EQ(AdsDisconnect(first.handle), AE_SUCCESS) << "the handle is freed all the same";
  EXPECT_EQ(AdsDisconnect(first.handle), AE_INVALID_HANDLE);
  Outcome gone = Connect(path, kBoth, "bob", kPassword);
  EXPECT_EQ(gone.code, AE_SERVER_UNREACHABLE) << gone.text;
  EXPECT_NE(gone.text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << gone.text;

  WriteConfig("", port);
  StartServer();
  Outcome back = Connect(path, kBoth, "bob", kPassword);
  EXPECT_EQ(back.code, AE_SUCCESS) << back.text;
  AdsDisconnect(back.handle);
}

TEST_F(DictServerTest, RefusesSessionsOverItsLimit) {
  WriteConfig("MaxSessions = 2\n");
  StartServer();
  Outcome a = Connect(Unc("D\\tables"), kRemote);
  Outcome b = Connect(Unc("D\\tables"), kRemote);
  ASSERT_EQ(a.code, AE_SUCCESS);
  ASSERT_EQ(b.code, AE_SUCCESS);
  Outcome busy = Connect(Unc("D\\tables"), kRemote);
  EXPECT_EQ(busy.code, AE_SERVER_BUSY);
  EXPECT_NE(busy.text.find("limit of 2 sessions"), std::string::npos) << busy.text;

  // A refusal holds a socket until its client has read it, so refusals are capped as well (at
  // MaxSessions): past that, a connection is closed without a word.
  {
    RawClient first(server_->port()), second(server_->port()), third(server_->port());
    EXPECT_EQ(third.ReadUntilClosed(), "");
    EXPECT_TRUE(third.closed());
    EXPECT_NE(first.ReadUntilClosed(), "");
  }

  // A place frees once the server has seen the goodbye; poll for it rather than guess a delay.
  AdsDisconnect(a.handle);
  Outcome again;
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = Connect(Unc("D\\tables"), kRemote);
    if (again.code != AE_SERVER_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again.code, AE_SUCCESS) << again.text;
  AdsDisconnect(again.handle);
  AdsDisconnect(b.handle);
}

TEST_F(DictServerTest, BadClientsLoseOnlyTheirOwnSession) {
  WriteConfig("MaxMessage = 1024\nHandshakeTimeout = 0.5\n");
  StartServer();
  Outcome good = Connect(Unc("D\\tables"), kRemote);
  ASSERT_EQ(good.code, AE_SUCCESS);

  RawClient oversized(server_->port());
  oversized.Send(protocol::Hello() + protocol::EncodeOpen({std::string(2000, 'x'), "", ""}));
  std::optional<protocol::Result> refusal = ResultAfterHello(oversized.ReadUntilClosed());
  EXPECT_TRUE(oversized.closed());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, AE_PROTOCOL_ERROR);
  EXPECT_NE(refusal->text.find("limit of 1024 bytes (MaxMessage)"), std::string::npos);

  RawClient garbage(server_->port());
  garbage.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(garbage.ReadUntilClosed(), "");
  EXPECT_TRUE(garbage.closed());

  RawClient malformed(server_->port());
  malformed.Send(protocol::Hello() + std::string("\0\0\0\5\1\xff\xff\xff\xff", 9));
  refusal = ResultAfterHello(malformed.ReadUntilClosed());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, AE_PROTOCOL_ERROR);

  // A client that sends nothing, and one that sends a byte at a time, are cut off by the
  // handshake timeout, which counts from the accept and not from the last byte.
  RawClient silent(server_->port());
  RawClient trickle(server_->port());
  const std::string request = protocol::Hello() + protocol::EncodeOpen({"D:\\tables", "", ""});
  for (size_t i = 0; i < request.size() && trickle.Send(request.substr(i, 1)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  trickle.ReadUntilClosed();
  EXPECT_TRUE(trickle.closed());
  silent.ReadUntilClosed();
  EXPECT_TRUE(silent.closed());

  Outcome other = Connect(Unc("D\\tables"), kRemote);
  EXPECT_EQ(other.code, AE_SUCCESS) << other.text;
  AdsDisconnect(other.handle);
  AdsDisconnect(good.handle);
  EXPECT_EQ(server_->Stop(), 0);
  const std::string log = Read(log_);
  EXPECT_NE(log.find("outcome=\"closed: not the dictserver protocol\""), std::string::npos) << log;
  EXPECT_NE(log.find("outcome=\"cut off: handshake timeout\""), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n') - 1,  // and the line about stopping
            7)
      << log;
}

TEST_F(DictServerTest, CheckConfigSaysWhatIsWrong) {
  Write(root_ / "bad.ini",
        "[Server]\nPort = 70000\nListen = everywhere\nColour = blue\n"
        "[Roots]\nD = relative/folder\nX = " +
            (root_ / "missing").string() + "\n");
  const std::string command = std::string(DICTSERVER_PATH) + " --check-config ";
  const std::string output = (root_ / "check.txt").string();
  int status =
      std::system((command + (root_ / "bad.ini").string() + " >" + output + " 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = Read(output);
  for (const char* problem : {"Port = \"70000\"", "Listen = \"everywhere\"", "\"Colour\"",
                              "D = \"relative/folder\"", "X = \""}) {
    EXPECT_NE(said.find(problem), std::string::npos) << problem << " not reported in:\n" << said;
  }

  status = std::system(
      (command + (root_ / "dictserver.ini").string() + " >" + output + " 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0) << Read(output);
}

}  // namespace
