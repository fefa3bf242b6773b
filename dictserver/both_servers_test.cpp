// What the engine's local server and dictserver must do alike, asserted once for both: the same
// folder, served as drive D by a real dictserver process on 127.0.0.1 or mapped as drive D for
// the local server, opened through the engine's C API with the same paths. The local server
// names the file it looked at; dictserver never shows where its root lies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "engine/ace.h"
#include "testsupport/api_connect.h"
#include "testsupport/files.h"
#include "testsupport/interrupted_change.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/server_process.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Connect;
using testsupport::ConnectOutcome;

constexpr char kUser[] = "adssys";
constexpr char kPassword[] = "Bramble-Secret-7";
constexpr char kWrongPassword[] = "Wrong-Secret-9";
constexpr char kBramble[] = "D:\\LANTERN\\COMPANY\\BRAMBLE.ADD";

enum class Server { kLocal, kRemote };

std::string NameOf(const testing::TestParamInfo<Server>& server) {
  return server.param == Server::kLocal ? "Local" : "Remote";
}

// The folder data/ of the scratch folder, as drive D:
//   Lantern/Company/Bramble.ADD  a dictionary (user adssys)
//   X.ADD/, my.address/, Ünïcödé/  folders
//   foreign.ADD, plain.txt       files that are no dictionary
//   fifo.ADD, fifo               FIFOs
class BothServersTest : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "Lantern" / "Company");
    fs::create_directories(data_ / "X.ADD");
    fs::create_directories(data_ / "my.address");
    fs::create_directories(data_ / "Ünïcödé");
    testsupport::WriteFile(data_ / "foreign.ADD", "just some text, not SQLite");
    testsupport::WriteFile(data_ / "plain.txt", "not a folder");
    ASSERT_EQ(mkfifo((data_ / "fifo.ADD").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((data_ / "fifo").c_str(), 0600), 0);
    dictionary::Dictionary::Create(Bramble());
    dictionary::Dictionary::OpenForUpdate(Bramble()).AddUser(kUser, kPassword);

    if (GetParam() == Server::kRemote) {
      testsupport::WriteFile(
          scratch_ / "dictserver.ini",
          "[Server]\nListen = 127.0.0.1\nPort = 0\n[Roots]\nD = " + data_.string() + "\n");
      server_ = std::make_unique<testsupport::ServerProcess>(DICTSERVER_PATH,
                                                             (scratch_ / "dictserver.ini").string(),
                                                             (scratch_ / "server.log").string());
      WriteEngineSettings("[Remote]\nPort = " + std::to_string(server_->port()) + "\n");
    } else {
      WriteEngineSettings("[Drives]\nD = " + data_.string() +
                          "\n[Remote]\nPort = " + std::to_string(refusing_.port()) + "\n");
    }
  }

  void TearDown() override { unsetenv("ACE_SETTINGS"); }

  void WriteEngineSettings(const std::string& settings) {
    testsupport::WriteFile(scratch_ / "ace.ini",
                           settings + "ConnectTimeout = 5\nReplyTimeout = 5\nTLS = disable\n");
    setenv("ACE_SETTINGS", (scratch_ / "ace.ini").c_str(), 1);
  }

  std::string Bramble() const { return (data_ / "Lantern/Company/Bramble.ADD").string(); }
  UNSIGNED16 Type() const {
    return GetParam() == Server::kLocal ? ADS_LOCAL_SERVER : ADS_REMOTE_SERVER;
  }

  // Connects and, on success, disconnects again.
  ConnectOutcome Check(const std::string& path, const std::string& user = kUser,
                       const std::string& password = kPassword) const {
    ConnectOutcome outcome = Connect(path, Type(), user, password);
    if (outcome.code == AE_SUCCESS) {
      EXPECT_EQ(AdsDisconnect(outcome.handle), AE_SUCCESS);
    }
    return outcome;
  }

  const testsupport::ScratchFolder scratch_{"both_servers"};
  const fs::path data_ = scratch_ / "data";
  const testsupport::LoopbackSocket refusing_;  // the remote server the local cases never reach
  std::unique_ptr<testsupport::ServerProcess> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, BothServersTest, testing::Values(Server::kLocal, Server::kRemote),
                         NameOf);

// Each path reads the same at both servers: the same code, and the same words for it. Only the
// local server tells what it found and where (the file's path, what kind of entry it is):
// dictserver keeps both to itself, so that a client learns nothing of its folders.
TEST_P(BothServersTest, OutcomeTable) {
  const std::string not_a_dictionary = "a path ending in \".ADD\" must name a dictionary file";
  const std::string not_a_folder = "not a folder of free tables; name a folder";
  const struct {
    std::string path;
    std::string user;
    UNSIGNED32 code;
    std::string said;          // by both servers
    std::string looked;        // the file the local server names (under data/)
    std::string local_detail;  // what the local server alone tells of it
  } cases[] = {
      // Dictionaries, each component matched ignoring case.
      {kBramble, kUser, AE_SUCCESS, "", "", ""},
      {"d:/lantern/company/bramble.add", "ADSSYS", AE_SUCCESS, "", "", ""},
      {kBramble, "", AE_LOGIN_FAILED, "login failed for user \"\" on data dictionary",
       "Lantern/Company/Bramble.ADD", ""},
      {"D:\\X.ADD", kUser, AE_NOT_A_DICTIONARY, not_a_dictionary, "X.ADD", "is a folder"},
      {"D:\\foreign.add", kUser, AE_NOT_A_DICTIONARY, "is not a data dictionary", "foreign.ADD",
       ""},
      {"D:\\fifo.ADD", kUser, AE_NOT_A_DICTIONARY, not_a_dictionary, "fifo.ADD", "is a FIFO"},
      {"D:\\LANTERN\\NOPE\\X.ADD", kUser, AE_NOT_FOUND,
       "data dictionary \"D:\\LANTERN\\NOPE\\X.ADD\"", "Lantern/NOPE/X.ADD",
       "has no entry \"NOPE\""},
      {"D:\\plain.txt\\X.ADD", kUser, AE_NOT_FOUND, "data dictionary \"D:\\plain.txt\\X.ADD\"",
       "plain.txt", "is a file, not a folder"},
      // Folders of free tables: user and password ignored.
      {"D:\\", "nobody", AE_SUCCESS, "", "", ""},
      {"D:\\MY.ADDRESS", "", AE_SUCCESS, "", "", ""},
      {"D:\\plain.txt", "", AE_NOT_A_FOLDER, not_a_folder, "plain.txt", "is a file"},
      {"D:\\fifo", "", AE_NOT_A_FOLDER, not_a_folder, "fifo", "is a FIFO"},
      {"D:\\Ünïcödé\\nöpe", "", AE_NOT_FOUND, "folder \"D:\\Ünïcödé\\nöpe\"", "Ünïcödé/nöpe",
       "has no entry \"nöpe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ConnectOutcome outcome = Check(c.path, c.user);
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    EXPECT_NE(outcome.text.find(c.said), std::string::npos) << outcome.text;
    if (GetParam() == Server::kLocal) {
      if (!c.looked.empty()) {
        EXPECT_NE(outcome.text.find((data_ / c.looked).string()), std::string::npos)
            << outcome.text;
      }
      EXPECT_NE(outcome.text.find(c.local_detail), std::string::npos) << outcome.text;
    } else {
      EXPECT_EQ(outcome.text.find(data_.string()), std::string::npos) << outcome.text;
      if (!c.local_detail.empty()) {
        EXPECT_EQ(outcome.text.find(c.local_detail), std::string::npos) << outcome.text;
      }
    }
    EXPECT_EQ(outcome.text.find(kPassword), std::string::npos) << outcome.text;
  }
}

// Asking twice must not tell a wrong password from a user that does not exist.
TEST_P(BothServersTest, UnknownUserAndWrongPasswordReadAlike) {
  const ConnectOutcome wrong = Check(kBramble, kUser, kWrongPassword);
  const ConnectOutcome unknown = Check(kBramble, "nobody", kPassword);
  EXPECT_EQ(wrong.code, AE_LOGIN_FAILED);
  EXPECT_EQ(unknown.code, wrong.code);
  EXPECT_NE(wrong.text.find(std::string("login failed for user \"") + kUser +
                            "\" on data dictionary \"" + kBramble + "\""),
            std::string::npos)
      << wrong.text;
  std::string unknown_text = unknown.text;
  unknown_text.replace(unknown_text.find("\"nobody\""), 8, std::string("\"") + kUser + "\"");
  EXPECT_EQ(unknown_text, wrong.text);
  EXPECT_EQ(wrong.text.find(kWrongPassword), std::string::npos) << wrong.text;
}

// What a server remembers of a dictionary it has read never outlives a change: a new password
// works and the old one fails at the very next check, and so does a removed user.
TEST_P(BothServersTest, EachChangeIsSeenAtTheNextCheck) {
  constexpr char kNewPassword[] = "Bramble-Secret-8";
  ASSERT_EQ(Check(kBramble).code, AE_SUCCESS);
  dictionary::Dictionary::OpenForUpdate(Bramble()).SetPassword(kUser, kNewPassword);
  EXPECT_EQ(Check(kBramble, kUser, kPassword).code, AE_LOGIN_FAILED);
  EXPECT_EQ(Check(kBramble, kUser, kNewPassword).code, AE_SUCCESS);
  dictionary::Dictionary::OpenForUpdate(Bramble()).DeleteUser(kUser);
  EXPECT_EQ(Check(kBramble, kUser, kNewPassword).code, AE_LOGIN_FAILED);
}

// A writer killed in the middle of a change: the server says so and names the command that ends
// it, rather than "permission denied"; once it has run, logins work again.
TEST_P(BothServersTest, InterruptedChangeIsReportedWithItsRemedy) {
  ASSERT_TRUE(testsupport::InterruptChange(Bramble()));
  ConnectOutcome outcome = Check(kBramble);
  EXPECT_EQ(outcome.code, AE_DAMAGED_DICTIONARY) << outcome.text;
  EXPECT_NE(outcome.text.find("interrupted and awaits recovery"), std::string::npos)
      << outcome.text;
  EXPECT_NE(outcome.text.find("dictadmin recover"), std::string::npos) << outcome.text;
  ASSERT_TRUE(dictionary::Dictionary::Recover(Bramble()));
  outcome = Check(kBramble);
  EXPECT_EQ(outcome.code, AE_SUCCESS) << outcome.text;
}

}  // namespace
