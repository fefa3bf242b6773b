// dictserver and the engine's remote server together: a real dictserver process on 127.0.0.1,
// reached through the engine's C API or, to misbehave on purpose, through a raw socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "engine/ace.h"
#include "protocol/wire.h"
#include "scram/client.h"
#include "testsupport/api_connect.h"
#include "testsupport/files.h"
#include "testsupport/hostile_server.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/planted.h"
#include "testsupport/raw_client.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/server_process.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;
namespace protocol = ace::protocol;

namespace {

constexpr UNSIGNED16 kRemote = ADS_REMOTE_SERVER;
constexpr UNSIGNED16 kBoth = ADS_REMOTE_SERVER | ADS_LOCAL_SERVER;

using Outcome = testsupport::ConnectOutcome;
using testsupport::Connect;
using testsupport::RawClient;
using testsupport::ReadFile;
using testsupport::WaitForText;
using testsupport::WriteFile;

// The result message that follows the server's hello in bytes, if that is what they hold.
std::optional<protocol::Result> ResultAfterHello(const std::string& bytes) {
  if (bytes.size() < protocol::kHelloSize + protocol::kFrameHeaderSize ||
      protocol::ParseHello(bytes.substr(0, protocol::kHelloSize)) != protocol::kVersion) {
    return std::nullopt;
  }
  return protocol::DecodeResult(bytes.substr(protocol::kHelloSize + protocol::kFrameHeaderSize));
}

// The result message among the frames that follow the server's hello in bytes, if any.
std::optional<protocol::Result> ResultAmong(const std::string& bytes) {
  size_t at = protocol::kHelloSize;
  while (at + protocol::kFrameHeaderSize <= bytes.size()) {
    uint32_t size = protocol::BodyLength(bytes.substr(at, protocol::kFrameHeaderSize));
    std::string body = bytes.substr(at + protocol::kFrameHeaderSize, size);
    if (protocol::TypeOf(body) == protocol::Type::kResult) return protocol::DecodeResult(body);
    at += protocol::kFrameHeaderSize + size;
  }
  return std::nullopt;
}

// Sends the hello and an open request of path for a login of user (the password does not matter).
void AskLogin(RawClient& client, const std::string& path, const std::string& user = "bob") {
  client.Send(protocol::Hello() +
              protocol::EncodeOpen({path, user, scram::Client(user, "any").First().value()}));
}

// The first message the server answers with after its hello: the body of its frame.
std::string FirstAnswer(RawClient& client) {
  std::string header = client.ReadExactly(protocol::kHelloSize + protocol::kFrameHeaderSize);
  if (header.size() != protocol::kHelloSize + protocol::kFrameHeaderSize) return "";
  return client.ReadExactly(protocol::BodyLength(header.substr(protocol::kHelloSize)));
}

// A field that the server at port offers user for a login to the dictionary at path, of its
// SCRAM server-first message ("r=NONCE,s=SALT,i=ITERATIONS"): 's' the salt, 'i' the count.
std::string Offered(unsigned short port, const std::string& path, const std::string& user,
                    char field = 's') {
  RawClient client(port);
  AskLogin(client, path, user);
  std::optional<std::string> server_first = protocol::DecodeSasl(FirstAnswer(client));
  if (!server_first) return "";
  size_t value = server_first->find(std::string(",") + field + "=");
  if (value == std::string::npos) return "";
  value += 3;
  return server_first->substr(value, server_first->find(',', value) - value);
}

// The hello of a peer that speaks another version of the protocol.
std::string HelloOfVersion(uint16_t version) {
  return std::string(protocol::kMagic) + static_cast<char>(version >> 8) +
         static_cast<char>(version & 0xff);
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
unsigned short FreePort() { return testsupport::LoopbackSocket().port(); }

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
    fs::create_directories(root_ / "d" / "data");
    fs::create_directories(root_ / "d" / "tables");
    fs::create_directories(root_ / "company");
    fs::create_directories(root_ / "secret");
    fs::create_directory_symlink("../secret", root_ / "d" / "out");
    for (const fs::path& file :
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
  }

  // The server's settings: the roots above, port (0: any free one) and extra [Server] lines.
  void WriteConfig(const std::string& extra, unsigned short port = 0) {
    WriteFile(root_ / "dictserver.ini",
              "[Server]\nListen = 127.0.0.1\nPort = " + std::to_string(port) + "\n" + extra +
                  "[Roots]\nD = " + (root_ / "d").string() +
                  "\ncompany = " + (root_ / "company").string() + "\n");
  }

  // The engine's settings: this machine's dictserver at port, and timeouts that a server under
  // the sanitizers keeps.
  void WriteAceSettings(unsigned short port, const std::string& extra = "",
                        const std::string& reply_timeout = "5") {
    WriteFile(root_ / "ace.ini", "[Remote]\nPort = " + std::to_string(port) +
                                     "\nConnectTimeout = 5\nReplyTimeout = " + reply_timeout +
                                     "\n" + extra);
    setenv("ACE_SETTINGS", (root_ / "ace.ini").c_str(), 1);
  }

  void StartServer() {
    server_ = std::make_unique<testsupport::ServerProcess>(
        DICTSERVER_PATH, (root_ / "dictserver.ini").string(), log_.string());
    WriteAceSettings(server_->port());
  }

  std::string Unc(const std::string& rest) const {
    return "\\\\127.0.0.1:" + std::to_string(server_->port()) + "\\" + rest;
  }

  const testsupport::ScratchFolder scratch_{"dictserver_test"};
  const fs::path root_ = scratch_.path();
  fs::path log_;
  std::unique_ptr<testsupport::ServerProcess> server_;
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

  const std::string log = ReadFile(log_);
  // Each line carries its severity; a backslash of the path is written as two.
  EXPECT_NE(log.find("<6>peer=127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("path=\"\\\\\\\\127.0.0.1:" + std::to_string(server_->port()) +
                     "\\\\D\\\\data\\\\BRAMBLE.ADD\" user=\"BOB\" outcome=\"ok, goodbye\""),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password reached the log";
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

// Unknown names are offered the counts the users of that dictionary have, each name the same one
// every time, so that a user with a count of their own is not singled out by it.
TEST_F(DictServerTest, UnknownUsersAreOfferedTheCountsTheUsersHave) {
  {
    auto bramble = dictionary::Dictionary::OpenForUpdate((root_ / "d/data/BRAMBLE.ADD").string());
    bramble.AddUser("carol", kPassword, 20000);
    bramble.AddUser("dave", kPassword, 20000);
  }
  StartServer();
  const std::string path = Unc("D\\data\\BRAMBLE.ADD");
  EXPECT_EQ(Offered(server_->port(), path, "carol", 'i'), "20000");
  EXPECT_EQ(Offered(server_->port(), path, "bob", 'i'), "4096");
  std::set<std::string> offered;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "nobody" + std::to_string(i);
    const std::string count = Offered(server_->port(), path, name, 'i');
    EXPECT_EQ(Offered(server_->port(), path, name, 'i'), count);
    offered.insert(count);
  }
  EXPECT_EQ(offered, (std::set<std::string>{"4096", "20000"}));  // missing one: under 1e-7
  EXPECT_EQ(Offered(server_->port(), Unc("company\\X.ADD"), "eve", 'i'), "4096");
}

// A file planted in a served folder whose users table is a view of endless rows: every login to
// it is answered "damaged", at the server and at the engine's local server, and logins to other
// dictionaries go on meanwhile.
TEST_F(DictServerTest, APlantedDictionaryIsDamagedAndHoldsUpNoOtherLogin) {
  const fs::path planted = root_ / "d/data/PLANTED.ADD";
  fs::copy_file(root_ / "d/data/BRAMBLE.ADD", planted);
  ASSERT_TRUE(testsupport::Plant(planted.string()));
  StartServer();
  std::vector<std::unique_ptr<RawClient>> planted_logins;
  for (int i = 0; i < 8; ++i) {
    planted_logins.push_back(std::make_unique<RawClient>(server_->port()));
    planted_logins.back()->Send(protocol::Hello() +
                                protocol::EncodeOpen({Unc("D\\data\\PLANTED.ADD"), "bob",
                                                      scram::Client("bob", "pw").First().value()}));
  }
  Outcome other = Connect(Unc("company\\X.ADD"), kRemote, "bob", kPassword);
  EXPECT_EQ(other.code, AE_SUCCESS) << other.text;
  AdsDisconnect(other.handle);
  for (const auto& login : planted_logins) {
    std::optional<protocol::Result> result = ResultAfterHello(login->ReadUntilClosed());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->code, AE_DAMAGED_DICTIONARY) << result->text;
    EXPECT_NE(result->text.find("PLANTED.ADD\" is damaged"), std::string::npos) << result->text;
  }
  Outcome local = Connect(planted.string(), ADS_LOCAL_SERVER, "bob", kPassword);
  EXPECT_EQ(local.code, AE_DAMAGED_DICTIONARY) << local.text;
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
  EXPECT_EQ(server_->Stop(), 0) << ReadFile(log_);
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
  const testsupport::LoopbackSocket silent(testsupport::LoopbackSocket::kListening);
  const std::string port = std::to_string(silent.port());
  WriteAceSettings(silent.port(), "", "0.5");

  Outcome outcome = Connect("\\\\127.0.0.1:" + port + "\\D\\x.ADD", kRemote, "bob", kPassword);
  EXPECT_EQ(outcome.code, AE_NO_SERVER);
  EXPECT_NE(outcome.text.find("127.0.0.1:" + port), std::string::npos) << outcome.text;
  EXPECT_NE(outcome.text.find("did not answer within 0.5 s (ReplyTimeout)"), std::string::npos)
      << outcome.text;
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
  WriteConfig("MaxSessions = 2\nMaxSessionsPerPeer = 2\n");
  StartServer();
  Outcome a = Connect(Unc("D\\tables"), kRemote);
  Outcome b = Connect(Unc("D\\tables"), kRemote);
  ASSERT_EQ(a.code, AE_SUCCESS);
  ASSERT_EQ(b.code, AE_SUCCESS);
  Outcome busy = Connect(Unc("D\\tables"), kRemote);
  EXPECT_EQ(busy.code, AE_SERVER_BUSY);
  EXPECT_NE(busy.text.find("limit of 2 sessions"), std::string::npos) << busy.text;

  // A refusal holds a socket until its client has read it, so refusals are capped as well (at
  // MaxSessions); a newer refusal then cuts short the oldest one already sent. So clients that
  // arrive one after another all hear the refusal, though each keeps its connection open.
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<RawClient>(server_->port()));
      std::optional<protocol::Result> refusal = ResultAfterHello(clients.back()->ReadUntilClosed());
      ASSERT_TRUE(refusal) << i;
      EXPECT_EQ(refusal->code, AE_SERVER_BUSY);
    }
  }

  // A place frees once the server has seen the goodbye, which the engine does not wait for.
  AdsDisconnect(a.handle);
  Outcome again;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    again = Connect(Unc("D\\tables"), kRemote);
    if (again.code == AE_SUCCESS) AdsDisconnect(again.handle);
    return again.code != AE_SERVER_BUSY;
  }));
  EXPECT_EQ(again.code, AE_SUCCESS) << again.text;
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
  // A byte every 0.1 s: the whole request would take longer than the timeout.
  for (size_t i = 0; i < request.size() && trickle.Send(request.substr(i, 1)); ++i) {
    if (trickle.ClosedWithin(std::chrono::milliseconds(100))) break;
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
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("outcome=\"closed: not the dictserver protocol\""), std::string::npos) << log;
  EXPECT_NE(log.find("outcome=\"cut off: handshake timeout\""), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n') - 1,  // and the line about stopping
            7)
      << log;
}

TEST_F(DictServerTest, CheckConfigSaysWhatIsWrong) {
  WriteFile(root_ / "bad.ini",
            "[Server]\nPort = 70000\nListen = everywhere\nColour = blue\nKeepaliveProbes = 0\n"
            "[Roots]\nD = relative/folder\nX = " +
                (root_ / "missing").string() + "\n");
  const std::string command = std::string(DICTSERVER_PATH) + " --check-config ";
  const std::string output = (root_ / "check.txt").string();
  int status =
      std::system((command + (root_ / "bad.ini").string() + " >" + output + " 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = ReadFile(output);
  for (const char* problem : {"Port = \"70000\"", "Listen = \"everywhere\"", "\"Colour\"",
                              "KeepaliveProbes = \"0\"", "D = \"relative/folder\"", "X = \""}) {
    EXPECT_NE(said.find(problem), std::string::npos) << problem << " not reported in:\n" << said;
  }

  status = std::system(
      (command + (root_ / "dictserver.ini").string() + " >" + output + " 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(output);
}

// One run tells every problem, each with its own fix: a missing root and a closed one apart (the
// latter naming the user that runs the check), the [TLS] files although other sections are
// wrong, and no "serves no folder" when the roots are written but wrong.
TEST_F(DictServerTest, CheckConfigTellsEveryProblemInOneRunWithItsOwnFix) {
  // The check runs as a user that a mode-0 folder keeps out: as nobody when the test is root.
  const bool root = geteuid() == 0;
  const std::string as_user = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // Called once, before the server starts, on the test's only thread.
  // cppcheck-suppress getpwuidCalled
  const std::string user = root ? "nobody" : getpwuid(geteuid())->pw_name;
  fs::permissions(root_, fs::perms::all);
  fs::create_directories(root_ / "closed" / "inner");
  fs::permissions(root_ / "closed", fs::perms::none);
  WriteFile(root_ / "roots.ini",
            "[Server]\nPort = 70000\n[Roots]\nD = " + (root_ / "missing").string() +
                "\nE = " + (root_ / "closed/inner").string() + "\n[TLS]\nCertificate = " +
                (root_ / "none.pem").string() + "\nKey = " + (root_ / "none.key").string() + "\n");
  const std::string output = (root_ / "check.txt").string();
  const int status = std::system((as_user + DICTSERVER_PATH + " --check-config " +
                                  (root_ / "roots.ini").string() + " >" + output + " 2>&1")
                                     .c_str());
  fs::permissions(root_ / "closed", fs::perms::owner_all);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = ReadFile(output);
  for (const std::string& problem :
       {std::string("Port = \"70000\" is out of range"),
        "missing\" does not exist (No such file or directory); create the folder (mkdir -p " +
            (root_ / "missing").string() + ")",
        "inner\" is closed to the user \"" + user + "\" that runs dictserver: it may not enter \"" +
            (root_ / "closed").string() + "\"",
        "[TLS] Key = \"" + (root_ / "none.key").string() + "\"",
        "[TLS] Certificate = \"" + (root_ / "none.pem").string() + "\" cannot be read"}) {
    EXPECT_NE(said.find(problem), std::string::npos) << problem << " not reported in:\n" << said;
  }
  EXPECT_EQ(said.find("serves no folder"), std::string::npos) << said;
}

// Hostile clients, one table: what each sends after its hello, and the code and text it must get
// back. Each answer tells what really happened, fits the engine's limit, and echoes no raw byte.
TEST_F(DictServerTest, HostileClientsGetTheCodeAndTextOfWhatHappened) {
  WriteConfig("MaxMessage = 2000000\n");
  StartServer();
  const std::string client_first = scram::Client("bob", "any").First().value();  // n,,n=bob,r=
  const std::string bramble = "D:\\data\\BRAMBLE.ADD";
  std::string deep = "D:\\tables";
  for (int i = 0; i < 20000; ++i) deep += "\\a";
  const struct {
    const char* name;
    std::string request;
    UNSIGNED32 code;
    const char* text;
    std::string hello = protocol::Hello();
  } cases[] = {
      {"another protocol version", protocol::EncodeOpen({bramble, "", ""}), AE_PROTOCOL_ERROR,
       "this server speaks protocol version 1 only; install matching versions", HelloOfVersion(2)},
      {"empty frame", std::string(4, '\0'), AE_PROTOCOL_ERROR, "empty message"},
      {"long folder name", protocol::EncodeOpen({"D:\\" + std::string(1000, 'f'), "", ""}),
       AE_INVALID_ARGUMENT, "a name of 1000 bytes"},
      {"deep missing path", protocol::EncodeOpen({deep, "", ""}), AE_INVALID_ARGUMENT,
       "40009 bytes long"},
      {"1.1 MB path", protocol::EncodeOpen({"D:\\" + std::string(1100000, 'p'), "", ""}),
       AE_INVALID_ARGUMENT, "\"D:\\ppp"},
      {"NUL in path", protocol::EncodeOpen({std::string("D:\\tab\0les", 10), "", ""}),
       AE_INVALID_ARGUMENT, "\"D:\\tab\\x00les\" holds a NUL byte"},
      {"channel binding",
       protocol::EncodeOpen({bramble, "bob", "p=tls-unique,," + client_first.substr(3)}),
       AE_PROTOCOL_ERROR, "channel binding (p=)"},
      {"authorization identity",
       protocol::EncodeOpen({bramble, "bob", "n,a=alice," + client_first.substr(3)}),
       AE_PROTOCOL_ERROR, "authorization identity (a=)"},
      {"3 MB login message",
       protocol::EncodeOpen({bramble, "bob", client_first}) + std::string("\x00\x2d\xc6\xc0", 4),
       AE_PROTOCOL_ERROR, "a login message of 3000000 bytes is over this server's limit"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    client.Send(c.hello + c.request);
    const std::string answer = client.ReadUntilClosed();
    std::optional<protocol::Result> result = ResultAmong(answer);
    ASSERT_TRUE(result) << c.name << ": " << answer.size() << " bytes";
    EXPECT_EQ(result->code, c.code) << c.name << ": " << result->text;
    EXPECT_NE(result->text.find(c.text), std::string::npos) << c.name << ": " << result->text;
    EXPECT_EQ(result->text.find("shorter path"), std::string::npos) << c.name;
    EXPECT_LE(answer.size(), protocol::kMaxText + 100) << c.name;
    EXPECT_EQ(result->text.find('\0'), std::string::npos) << c.name;
  }
  // Through the engine, the 1.1 MB path reads as the refusal it is, not as a broken protocol, and
  // a 300-byte user name is a user that does not exist.
  Outcome long_path = Connect("D:\\" + std::string(1100000, 'p'), kRemote);
  EXPECT_EQ(long_path.code, AE_INVALID_ARGUMENT) << long_path.text.substr(0, 300);
  Outcome long_user = Connect(bramble, kRemote, std::string(300, 'u'), kPassword);
  EXPECT_EQ(long_user.code, AE_LOGIN_FAILED) << long_user.text;
  EXPECT_TRUE(WaitForText(log_, "outcome=\"refused: protocol version 2\"")) << ReadFile(log_);
}

// The log cannot be forged: the backslash and every byte that is not printable ASCII are escaped.
TEST_F(DictServerTest, TheLogCannotBeForged) {
  StartServer();
  const std::string forged = "D:\\x22 user=\\x22admin\\x22 outcome=\\x22ok, goodbye\xff\n";
  RawClient client(server_->port());
  client.Send(protocol::Hello() + protocol::EncodeOpen({forged, "", ""}));
  client.ReadUntilClosed();
  EXPECT_EQ(server_->Stop(), 0);
  const std::string log = ReadFile(log_);
  EXPECT_NE(
      log.find("path=\"D:\\\\x22 user=\\\\x22admin\\\\x22 outcome=\\\\x22ok, goodbye\\xff\\x0a\""),
      std::string::npos)
      << log;
  for (unsigned char c : log) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}

// One address cannot take the whole server: while 127.0.0.2 holds every session it is allowed
// (folder opens need no login), a check from 127.0.0.1 gets in. A session without a login is
// closed after IdleTimeout; the log says so.
TEST_F(DictServerTest, OnePeerCannotLockOthersOut) {
  WriteConfig("MaxSessions = 20\nIdleTimeout = 1\n");
  StartServer();
  const std::string open = protocol::Hello() + protocol::EncodeOpen({"D:\\tables", "", ""});
  std::vector<std::unique_ptr<RawClient>> held;
  size_t admitted = 0;
  for (int i = 0; i < 21; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port(), "127.0.0.2"));
    held.back()->Send(open);
    std::string head = held.back()->ReadExactly(protocol::kHelloSize + protocol::kFrameHeaderSize);
    ASSERT_EQ(head.size(), protocol::kHelloSize + protocol::kFrameHeaderSize);
    std::optional<protocol::Result> result = protocol::DecodeResult(
        held.back()->ReadExactly(protocol::BodyLength(head.substr(protocol::kHelloSize))));
    ASSERT_TRUE(result);
    if (result->code != AE_SUCCESS) {
      EXPECT_EQ(result->code, AE_SERVER_BUSY);
      EXPECT_NE(result->text.find("limit of 2 sessions at once from one address"),
                std::string::npos)
          << result->text;
      break;
    }
    ++admitted;
  }
  EXPECT_EQ(admitted, 2u) << "a tenth of MaxSessions";
  Outcome check = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "bob", kPassword);
  EXPECT_EQ(check.code, AE_SUCCESS) << check.text;

  held.front()->ReadUntilClosed();  // the idle folder session is closed by the server
  EXPECT_TRUE(held.front()->closed());
  AdsDisconnect(check.handle);
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_NE(ReadFile(log_).find("outcome=\"ok, then closed: idle for 1 s (IdleTimeout)\""),
            std::string::npos)
      << ReadFile(log_);
}

// The start of a message that announces the whole of MaxMessage (65536 bytes).
const std::string kAnnounced = std::string("\x00\x01\x00\x00\x01", 5) + "only this";

// Loopback address number i (from 1) of the block 127.0.block.0/24, as a client's own address.
std::string Address(int block, int i) {
  return "127.0." + std::to_string(block) + "." + std::to_string(i);
}

// A message's bytes count as they arrive, never as announced: connections that announce a whole
// message and send a few bytes of it, as many as six addresses may open, leave room for a login.
TEST_F(DictServerTest, AnnouncedMessagesDoNotLockOutALogin) {
  StartServer();
  std::vector<std::unique_ptr<RawClient>> announcers;
  for (int i = 0; i < 540; ++i) {
    announcers.push_back(
        std::make_unique<RawClient>(server_->port(), Address(2, 1 + i % 6).c_str()));
    announcers.back()->Send(protocol::Hello() + kAnnounced);
  }
  Outcome check = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "bob", kPassword);
  EXPECT_EQ(check.code, AE_SUCCESS) << check.text;
  AdsDisconnect(check.handle);
}

// A message must be whole within MessageTimeout of its header, before the open and after it; a
// session with a login is closed after LoginIdleTimeout.
TEST_F(DictServerTest, PartialMessagesAndIdleLoginsAreCutOff) {
  WriteConfig("MessageTimeout = 0.2\nLoginIdleTimeout = 0.3\n");
  StartServer();
  const std::string before_partial[] = {
      protocol::Hello(),
      protocol::Hello() + protocol::EncodeOpen({"D:\\tables", "", ""}),  // answered first
      // An offer of TLS with its TLS hello, which the server drops, and the request after it,
      // all in one piece with the partial message: each is answered, then the partial one cut.
      protocol::Hello() + protocol::EncodeTls(protocol::kTls | protocol::kEarlyTlsHello) +
          std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9) +
          protocol::EncodeOpen({"D:\\tables", "", ""}),
  };
  for (const std::string& before : before_partial) {
    RawClient client(server_->port());
    client.Send(before + kAnnounced);
    client.ReadUntilClosed();
    EXPECT_TRUE(client.closed());
  }
  Outcome login = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "bob", kPassword);
  ASSERT_EQ(login.code, AE_SUCCESS) << login.text;
  EXPECT_TRUE(WaitForText(log_, "outcome=\"ok, then closed: idle for 0.3 s (LoginIdleTimeout)\""))
      << ReadFile(log_);
  AdsDisconnect(login.handle);
  EXPECT_EQ(server_->Stop(), 0);
  const std::string log = ReadFile(log_);
  size_t cut_off = 0;
  for (size_t at = 0; (at = log.find("a message unfinished after 0.2 s (MessageTimeout)", at)) !=
                      std::string::npos;
       ++at) {
    ++cut_off;
  }
  EXPECT_EQ(cut_off, 3u) << log;
}

// A full server makes room for a login: a newcomer displaces the oldest session that has not
// finished its login, so that connections that never send, from many addresses, twice as many as
// MaxSessions, cannot keep logins out. Once every session has a login, the server is full indeed:
// a client then hears that it is busy, however many refused connections stay open.
TEST_F(DictServerTest, ConnectionsThatNeverSendCannotKeepLoginsOut) {
  WriteConfig("MaxSessions = 20\nMaxSessionsPerPeer = 40\n");
  StartServer();
  std::vector<std::unique_ptr<RawClient>> silent;
  silent.reserve(80);  // the 40 that never send, then the 40 refused below
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<RawClient>(server_->port(), Address(3, 1 + i % 20).c_str()));
  }
  std::vector<ADSHANDLE> logins;
  for (int i = 0; i < 20; ++i) {
    Outcome login = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "bob", kPassword);
    EXPECT_EQ(login.code, AE_SUCCESS) << i << ": " << login.text;
    logins.push_back(login.handle);
  }
  // Refused clients that read their answer and keep the connection open, twice MaxSessions.
  const size_t answer = protocol::kHelloSize + protocol::kFrameHeaderSize;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<RawClient>(server_->port(), Address(5, 1 + i).c_str()));
    EXPECT_EQ(silent.back()->ReadExactly(answer).size(), answer) << i;
  }
  Outcome busy = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "bob", kPassword);
  EXPECT_EQ(busy.code, AE_SERVER_BUSY) << busy.text;
  EXPECT_NE(busy.text.find("limit of 20 sessions at once (MaxSessions)"), std::string::npos)
      << busy.text;
  for (ADSHANDLE handle : logins) AdsDisconnect(handle);
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_NE(
      ReadFile(log_).find("outcome=\"cut off: displaced by a newer connection (MaxSessions)\""),
      std::string::npos);
}

// Messages that together pass the receive budget are refused as busy, and the log names who sent
// them, in one line for the burst.
TEST_F(DictServerTest, TheReceiveBudgetRefusesAsBusyAndTheLogNamesWho) {
  WriteConfig("MaxMessage = 16777216\n");
  StartServer();
  // Five addresses each send 11 MiB of a 16 MiB message: 55 MiB, and the budget is 32 MiB.
  const std::string part =
      protocol::Hello() + std::string("\x01\x00\x00\x00\x01", 5) + std::string(11 << 20, 'x');
  std::vector<std::unique_ptr<RawClient>> senders;
  for (int i = 1; i <= 5; ++i) {
    senders.push_back(std::make_unique<RawClient>(server_->port(), Address(4, i).c_str()));
    senders.back()->Send(part);
  }
  // Every byte sent has reached the server (into the budget, or drained after a refusal) before
  // it stops.
  std::vector<int> fds;
  fds.reserve(senders.size());
  for (const auto& sender : senders) fds.push_back(sender->fd());
  EXPECT_TRUE(testsupport::WaitUntilPeersHaveRead(fds));
  EXPECT_EQ(server_->Stop(), 0);
  std::vector<std::string> refused;
  for (int i = 1; i <= 5; ++i) {
    std::optional<protocol::Result> result = ResultAfterHello(senders[i - 1]->ReadUntilClosed());
    if (!result) continue;  // received, until the server stopped
    EXPECT_EQ(result->code, AE_SERVER_BUSY);
    EXPECT_NE(result->text.find("receiving too many large messages"), std::string::npos)
        << result->text;
    refused.push_back(Address(4, i));
  }
  EXPECT_GE(refused.size(), 2u);
  std::istringstream log(ReadFile(log_));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    if (line.find("the receive budget of 32 MiB") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << ReadFile(log_);
  EXPECT_NE(lines[0].find(std::to_string(refused.size()) + " from "), std::string::npos)
      << lines[0];
  for (const std::string& address : refused) {
    EXPECT_NE(lines[0].find(address + " (1)"), std::string::npos) << address << ": " << lines[0];
  }
}

// The threads the process pid runs now.
size_t ThreadsOf(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return static_cast<size_t>(std::distance(fs::directory_iterator(tasks), {}));
}

// Waits (at most 10 s) until the process pid runs threads threads; true when it did.
bool ThreadsReach(pid_t pid, size_t threads) {
  return testsupport::WaitUntil([&] { return ThreadsOf(pid) == threads; });
}

// A dictionary that another program holds locked, as a writer in the middle of a change does:
// SQLite makes a reader wait for it (up to its busy timeout).
class HeldLocked {
 public:
  explicit HeldLocked(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &writer_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(writer_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HeldLocked() { Release(); }
  void Release() {
    if (writer_ == nullptr) return;
    sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(std::exchange(writer_, nullptr));
  }

 private:
  sqlite3* writer_ = nullptr;
};

// The value of the sample named (with its labels) in the server's metrics at port.
std::string Sample(unsigned short port, const std::string& name) {
  RawClient client(port);
  client.Send("GET /metrics HTTP/1.0\r\n\r\n");
  const std::string text = client.ReadUntilClosed();
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  const size_t value = at + name.size() + 2;
  return text.substr(value, text.find('\n', value) - value);
}

// File and SQLite work runs off the event loops, and a dictionary is read on a thread of its own,
// once for all the logins that wait for it: with a dictionary held locked by a writer, folder
// opens and logins to another dictionary answer within the engine's 0.5 s ReplyTimeout; once the
// writer lets go, every waiting login is answered from the one read.
TEST_F(DictServerTest, ALockedDictionaryIsReadOnceAndHoldsUpOnlyItsOwnLogins) {
  WriteConfig("[Metrics]\nListen = 127.0.0.1\nPort = 0\n");
  StartServer();
  ASSERT_TRUE(WaitForText(log_, " (GET /metrics)")) << ReadFile(log_);
  const std::string log = ReadFile(log_);
  const size_t colon = log.rfind(':', log.find(" (GET /metrics)"));
  const auto metrics_port = static_cast<unsigned short>(std::stoi(log.substr(colon + 1)));
  Outcome warm = Connect(Unc("D\\tables"), kRemote);  // every worker runs from here on
  AdsDisconnect(warm.handle);
  const size_t idle_threads = ThreadsOf(server_->pid());

  HeldLocked writer(root_ / "company/X.ADD");
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server_->port()));
    AskLogin(*waiting.back(), Unc("company\\X.ADD"));
  }
  // One thread reads the locked file, whatever the number of logins waiting for it.
  ASSERT_TRUE(ThreadsReach(server_->pid(), idle_threads + 1));
  for (int i = 0; i < 4; ++i) {
    Outcome folder = Connect(Unc("D\\tables"), kRemote);
    EXPECT_EQ(folder.code, AE_SUCCESS) << folder.text;
    AdsDisconnect(folder.handle);
    Outcome other = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "bob", kPassword);
    EXPECT_EQ(other.code, AE_SUCCESS) << other.text;
    AdsDisconnect(other.handle);
  }
  writer.Release();
  for (const auto& login : waiting) {
    std::optional<std::string> server_first = protocol::DecodeSasl(FirstAnswer(*login));
    ASSERT_TRUE(server_first.has_value());
    EXPECT_NE(server_first->find(",s="), std::string::npos) << *server_first;
  }
  // BRAMBLE.ADD's read and X.ADD's.
  EXPECT_EQ(Sample(metrics_port, "dictserver_snapshot_loads_total{result=\"ok\"}"), "2");
  EXPECT_EQ(Sample(metrics_port, "dictserver_snapshot_loads_total{result=\"failed\"}"), "0");
}

// A stop does not wait for files: with a login waiting for a locked dictionary and another
// session open, SIGTERM ends the server long before SQLite's 5 s busy timeout.
TEST_F(DictServerTest, AStopDoesNotWaitForALockedDictionary) {
  StartServer();
  Outcome warm = Connect(Unc("D\\tables"), kRemote);  // every worker runs from here on
  AdsDisconnect(warm.handle);
  const size_t idle_threads = ThreadsOf(server_->pid());
  HeldLocked writer(root_ / "company/X.ADD");
  RawClient login(server_->port());
  AskLogin(login, Unc("company\\X.ADD"));
  RawClient quiet(server_->port());
  quiet.Send(protocol::Hello());
  ASSERT_TRUE(ThreadsReach(server_->pid(), idle_threads + 1));  // the file is being read

  base::UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, server_->pid(), 0)));
  ASSERT_TRUE(exited.valid());
  kill(server_->pid(), SIGTERM);
  pollfd entry{exited.get(), POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 3000), 1) << "still running 3 s after SIGTERM";
  EXPECT_EQ(server_->Stop(), 0) << ReadFile(log_);
  EXPECT_NE(ReadFile(log_).find("user=\"bob\" outcome=\"closed: server stopping\""),
            std::string::npos)
      << ReadFile(log_);
}

// SIGHUP reads the settings again: valid ones apply to new sessions and the log says what
// changed; invalid ones leave everything as it was and the log says why.
TEST_F(DictServerTest, SighupReadsTheSettingsAgain) {
  StartServer();
  fs::create_directories(root_ / "extra");
  auto hangup_and_wait_for = [&](const std::string& line) {
    kill(server_->pid(), SIGHUP);
    EXPECT_TRUE(WaitForText(log_, line)) << ReadFile(log_);
  };
  EXPECT_EQ(Connect(Unc("extra"), kRemote).code, AE_NOT_SERVED);
  WriteFile(root_ / "dictserver.ini",
            ReadFile(root_ / "dictserver.ini") + "extra = " + (root_ / "extra").string() + "\n");
  std::string ini = ReadFile(root_ / "dictserver.ini");
  ini.insert(ini.find("[Roots]"), "MaxSessions = 50\n");
  WriteFile(root_ / "dictserver.ini", ini);
  hangup_and_wait_for("<6>dictserver: SIGHUP: read " + (root_ / "dictserver.ini").string() +
                      " again: MaxSessions 1000 -> 50; MaxSessionsPerPeer 100 -> 5; root \"extra\" "
                      "added");
  Outcome extra = Connect(Unc("extra"), kRemote);
  EXPECT_EQ(extra.code, AE_SUCCESS) << extra.text;
  AdsDisconnect(extra.handle);

  WriteFile(root_ / "dictserver.ini", ini + "Colour = blue\n");
  hangup_and_wait_for("<4>dictserver: SIGHUP: the settings stay as they were");
  EXPECT_NE(ReadFile(log_).find("Colour"), std::string::npos);
  extra = Connect(Unc("extra"), kRemote);
  EXPECT_EQ(extra.code, AE_SUCCESS) << extra.text;
  AdsDisconnect(extra.handle);
  EXPECT_EQ(server_->Stop(), 0);
}

// A lost log does not stop the service: once the reader of standard error goes away, writes to
// it fail, and the server goes on.
TEST_F(DictServerTest, ALostLogDoesNotStopTheServer) {
  const fs::path fifo = root_ / "log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::UniqueFd reader(
      open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // the server must not hold it
  ASSERT_TRUE(reader.valid());
  server_ = std::make_unique<testsupport::ServerProcess>(
      DICTSERVER_PATH, (root_ / "dictserver.ini").string(), fifo.string());
  WriteAceSettings(server_->port());
  reader.reset();
  for (int i = 0; i < 3; ++i) {
    Outcome folder = Connect(Unc("D\\tables"), kRemote);
    EXPECT_EQ(folder.code, AE_SUCCESS) << folder.text;
    AdsDisconnect(folder.handle);
  }
  EXPECT_EQ(server_->Stop(), 0);
}

// A log reader that does not keep up holds up no session: lines beyond what the log holds for
// it are dropped, and once it reads again a warning says how many.
TEST_F(DictServerTest, ASlowLogReaderHoldsUpNoSession) {
  const fs::path fifo = root_ / "log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  ASSERT_GT(fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);
  server_ = std::make_unique<testsupport::ServerProcess>(
      DICTSERVER_PATH, (root_ / "dictserver.ini").string(), fifo.string());
  // Each session's line is about 450 bytes: 300 of them are over twice what the log holds.
  const std::string path = Unc("D\\tables\\" + std::string(150, 'n'));
  const std::string user(150, 'u');
  for (int i = 0; i < 300; ++i) {
    RawClient client(server_->port());
    client.Send(protocol::Hello() + protocol::EncodeOpen({path, user, ""}));
    std::optional<protocol::Result> result = protocol::DecodeResult(FirstAnswer(client));
    ASSERT_TRUE(result.has_value()) << "session " << i << " got no answer";
    ASSERT_EQ(result->code, AE_NOT_FOUND) << result->text;
  }
  std::string read;
  for (int waited = 0; waited < 100 && read.find("log lines, as the reader") == std::string::npos;
       ++waited) {
    pollfd entry{reader.get(), POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n > 0) read.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(read.find("<4>dictserver: dropped "), std::string::npos) << read;
  reader.reset();
  EXPECT_EQ(server_->Stop(), 0);
}

// A server started through a shell that sets limits first (ulimit), as a service manager would.
fs::path LimitedServer(const fs::path& folder, const std::string& limits) {
  fs::path script = folder / "limited-dictserver";
  WriteFile(script, "#!/bin/sh\n" + limits + "\nexec " + DICTSERVER_PATH + " \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Out of file descriptors, accepts fail and are retried; a stop still ends the server.
TEST_F(DictServerTest, AStopEndsTheServerWhileAcceptsFail) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to report anything";
#endif
  server_ = std::make_unique<testsupport::ServerProcess>(
      LimitedServer(root_, "ulimit -n 40").string(), (root_ / "dictserver.ini").string(),
      log_.string());
  std::vector<std::unique_ptr<RawClient>> flood;
  flood.reserve(80);
  for (int i = 0; i < 80; ++i) flood.push_back(std::make_unique<RawClient>(server_->port()));
  EXPECT_TRUE(WaitForText(log_, "accept failed"));
  EXPECT_NE(ReadFile(log_).find("<4>dictserver: accept failed"), std::string::npos)
      << ReadFile(log_);
  EXPECT_EQ(server_->Stop(), 0) << ReadFile(log_);
}

// Frames that announce far more than they send cost nothing until their bytes arrive: under an
// address-space limit that the announced sizes together would pass many times, the server lives
// on and serves others.
TEST_F(DictServerTest, AnnouncedSizesCostNothingUntilTheBytesArrive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#endif
  WriteConfig("MaxMessage = 16777216\nMaxSessions = 1000\nMaxSessionsPerPeer = 1000\n");
  server_ = std::make_unique<testsupport::ServerProcess>(
      LimitedServer(root_, "ulimit -v 1000000").string(), (root_ / "dictserver.ini").string(),
      log_.string());
  WriteAceSettings(server_->port());
  std::vector<std::unique_ptr<RawClient>> announcers;
  for (int i = 0; i < 100; ++i) {
    announcers.push_back(std::make_unique<RawClient>(server_->port()));
    announcers.back()->Send(protocol::Hello() + std::string("\x01\x00\x00\x00", 4) +
                            std::string(1000, 'x'));
  }
  std::vector<int> sent;  // every announced size is known to the server
  sent.reserve(announcers.size());
  for (const auto& announcer : announcers) sent.push_back(announcer->fd());
  EXPECT_TRUE(testsupport::WaitUntilPeersHaveRead(sent));
  Outcome check = Connect(Unc("D\\data\\BRAMBLE.ADD"), kRemote, "bob", kPassword);
  EXPECT_EQ(check.code, AE_SUCCESS) << check.text;
  AdsDisconnect(check.handle);
  announcers.clear();
  EXPECT_EQ(server_->Stop(), 0) << ReadFile(log_);
}

// Hostile servers, one table: what each answers, and the code and text the engine must give.
TEST_F(DictServerTest, HostileServersCannotReachTheUserRaw) {
  const std::string salt = scram::MakeVerifier("x").salt;
  auto challenge = [salt](const std::string& nonce_suffix, const std::string& iterations) {
    return [=](const protocol::Open& open) {
      std::string nonce = open.sasl.substr(open.sasl.find("r=") + 2);
      return protocol::EncodeSasl("r=" + nonce + nonce_suffix + ",s=" + salt + ",i=" + iterations);
    };
  };
  auto result = [](UNSIGNED32 code, const std::string& text) {
    return [=](const protocol::Open&) { return protocol::EncodeResult({code, text, ""}); };
  };
  const struct {
    const char* name;
    std::function<std::string(const protocol::Open&)> reply;
    UNSIGNED32 code;
    const char* text;
    std::string hello = protocol::Hello();
  } cases[] = {
      {"another protocol version", result(AE_SUCCESS, ""), AE_PROTOCOL_ERROR,
       "speaks protocol version 2, this engine version 1; install matching versions",
       HelloOfVersion(2)},
      {"terminal escapes", result(AE_NOT_FOUND, std::string("\x1b[2J\rgone\0!", 11)), AE_NOT_FOUND,
       "\\x1b[2J\\x0dgone\\x00!"},
      {"direction override", result(AE_NOT_FOUND, "file \xe2\x80\xaetxt.exe\xe2\x81\xa6"),
       AE_NOT_FOUND, "file \\xe2\\x80\\xaetxt.exe\\xe2\\x81\\xa6"},
      {"unknown code", result(0xdeadbeef, "all is well"), AE_PROTOCOL_ERROR,
       "unknown result code 3735928559 with the text \"all is well\""},
      {"endless text", result(AE_NOT_FOUND, std::string(100000, 'y')), AE_NOT_FOUND, "yyy..."},
      {"empty frame", [](const protocol::Open&) { return std::string(4, '\0'); }, AE_PROTOCOL_ERROR,
       "a message of 0 bytes"},
      {"one iteration", challenge("srv", "1"), AE_PROTOCOL_ERROR, "1 iterations"},
      {"nonce that adds nothing", challenge("", "4096"), AE_PROTOCOL_ERROR,
       "does not extend the engine's"},
  };
  for (const auto& c : cases) {
    testsupport::HostileServer server(c.reply, c.hello);
    WriteAceSettings(server.port(), "TLS = disable\n");  // it answers an open request in clear
    Outcome outcome = Connect("D:\\data\\BRAMBLE.ADD", kRemote, "bob", kPassword);
    EXPECT_EQ(outcome.code, c.code) << c.name << ": " << outcome.text;
    EXPECT_NE(outcome.text.find(c.text), std::string::npos) << c.name << ": " << outcome.text;
    EXPECT_LT(outcome.text.size(), protocol::kMaxText + 200) << c.name;
    for (unsigned char ch : outcome.text) EXPECT_GE(ch, 0x20) << c.name;
  }
}

}  // namespace
