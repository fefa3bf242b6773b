// Faults around a serving dictserver and a writing dictadmin: the server killed mid-session, its
// files replaced, cut short or removed under it, a full disk and a kill at every write or sync of
// a change. Each must end in a clear error, whole files, and a server that goes on serving.
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "engine/ace.h"
#include "testsupport/api_connect.h"
#include "testsupport/run_tool.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/server_process.h"

namespace fs = std::filesystem;
using dictionary::Dictionary;

namespace {

using Outcome = testsupport::ConnectOutcome;

Outcome Connect(const std::string& path, const std::string& user, const std::string& password) {
  return testsupport::Connect(path, ADS_REMOTE_SERVER, user, password);
}

void MakeDictionary(const fs::path& file, const std::string& user, const std::string& password) {
  Dictionary::Create(file.string());
  Dictionary::OpenForUpdate(file.string()).AddUser(user, password);
}

bool Verifies(const fs::path& file, const std::string& user, const std::string& password) {
  std::optional<scram::Verifier> verifier = Dictionary::OpenReadOnly(file).FindUser(user);
  return verifier && scram::VerifyPassword(*verifier, password);
}

testsupport::ToolResult Dictadmin(const std::vector<std::string>& args, const std::string& input,
                                  const std::vector<std::string>& env = {}) {
  return testsupport::RunTool(DICTADMIN, args, input, env);
}

// A folder with two dictionaries (user bob in each) and a second root, served by a real
// dictserver on loopback:
//   d/DATA.ADD  d/OTHER.ADD      root "D"
//   extra/X.ADD                  root "extra"
class FaultsTest : public testing::Test {
 protected:
  // Each case of a table starts afresh with TearDown and SetUp, in a scratch folder of its own.
  void SetUp() override {
    scratch_ = std::make_unique<testsupport::ScratchFolder>("faults_test");
    root_ = scratch_->path();
    fs::create_directory(root_ / "d");
    fs::create_directory(root_ / "extra");
    for (const char* file : {"d/DATA.ADD", "d/OTHER.ADD", "extra/X.ADD"}) {
      MakeDictionary(root_ / file, "bob", "secret");
    }
  }

  void TearDown() override {
    server_.reset();
    unsetenv("ACE_SETTINGS");
    scratch_.reset();
  }

  void StartServer(unsigned short port = 0) {
    std::ofstream(root_ / "dictserver.ini") << "[Server]\nListen = 127.0.0.1\nPort = " << port
                                            << "\n[Roots]\nD = " << (root_ / "d").string()
                                            << "\nextra = " << (root_ / "extra").string() << "\n";
    server_ = std::make_unique<testsupport::ServerProcess>(
        DICTSERVER_PATH, (root_ / "dictserver.ini").string(), (root_ / "server.log").string());
    std::ofstream(root_ / "ace.ini") << "[Remote]\nConnectTimeout = 2\nReplyTimeout = 2\n";
    setenv("ACE_SETTINGS", (root_ / "ace.ini").c_str(), 1);
  }

  std::string Unc(const std::string& rest) const {
    return "\\\\127.0.0.1:" + std::to_string(server_->port()) + "\\" + rest;
  }

  // The server still serves: a login to another dictionary works.
  void ExpectServing() {
    Outcome other = Connect(Unc("D\\OTHER.ADD"), "bob", "secret");
    ASSERT_EQ(other.code, AE_SUCCESS) << other.text;
    EXPECT_EQ(AdsDisconnect(other.handle), AE_SUCCESS);
  }

  std::unique_ptr<testsupport::ScratchFolder> scratch_;
  fs::path root_;
  std::unique_ptr<testsupport::ServerProcess> server_;
};

TEST_F(FaultsTest, ServerKilledDuringSessionsAndRestarted) {
  StartServer();
  std::vector<Outcome> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(Connect(Unc("D\\DATA.ADD"), "bob", "secret"));
    ASSERT_EQ(sessions.back().code, AE_SUCCESS) << sessions.back().text;
  }
  unsigned short port = server_->port();
  server_->Kill();
  // Handles of a dead server are still freed.
  for (const Outcome& session : sessions) EXPECT_EQ(AdsDisconnect(session.handle), AE_SUCCESS);
  Outcome gone = Connect(Unc("D\\DATA.ADD"), "bob", "secret");
  EXPECT_EQ(gone.code, AE_NO_SERVER);
  EXPECT_NE(gone.text.find("cannot reach dictserver"), std::string::npos) << gone.text;

  StartServer(port);
  ExpectServing();
}

TEST_F(FaultsTest, FilesChangedUnderTheServer) {
  struct Case {
    const char* name;
    std::string path;  // below the server's roots
    void (*change)(const fs::path& root);
    UNSIGNED32 code;
  };
  const Case cases[] = {
      {"replaced by a dictionary without bob", "D\\DATA.ADD",
       [](const fs::path& root) {
         MakeDictionary(root / "d" / "NEW.ADD", "carol", "secret");
         fs::rename(root / "d" / "NEW.ADD", root / "d" / "DATA.ADD");
       },
       AE_LOGIN_FAILED},
      {"cut to half its size", "D\\DATA.ADD",
       [](const fs::path& root) {
         fs::resize_file(root / "d" / "DATA.ADD", fs::file_size(root / "d" / "DATA.ADD") / 2);
       },
       AE_DAMAGED_DICTIONARY},
      {"deleted", "D\\DATA.ADD", [](const fs::path& root) { fs::remove(root / "d" / "DATA.ADD"); },
       AE_NOT_FOUND},
      {"its root folder removed", "extra\\X.ADD",
       [](const fs::path& root) { fs::remove_all(root / "extra"); }, AE_NOT_SERVED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartServer();
    Outcome before = Connect(Unc(c.path), "bob", "secret");
    ASSERT_EQ(before.code, AE_SUCCESS) << before.text;
    c.change(root_);
    Outcome after = Connect(Unc(c.path), "bob", "secret");
    EXPECT_EQ(after.code, c.code) << after.text;
    EXPECT_FALSE(after.text.empty());
    // The session opened before the change is still closed cleanly.
    EXPECT_EQ(AdsDisconnect(before.handle), AE_SUCCESS);
    ExpectServing();
  }
}

// Runs dictadmin with args and input, killed at its point-th write or sync (see io_kill_shim.c);
// status -1 when it was killed.
testsupport::ToolResult DictadminKilledAt(int point, const std::vector<std::string>& args,
                                    const std::string& input) {
  // Under AddressSanitizer the shim comes before the sanitizer's runtime, which is harmless; the
  // option is added to what the tool inherits (a later duplicate in its environment is unseen).
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string saved_asan = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved_asan + ":verify_asan_link_order=0").c_str(), 1);
  testsupport::ToolResult result =
      Dictadmin(args, input, {"LD_PRELOAD=" IO_KILL_SHIM, "KILL_AT_IO=" + std::to_string(point)});
  setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
  return result;
}

TEST_F(FaultsTest, DictadminKilledAtEveryWriteAndSyncOfAChange) {
  const fs::path file = root_ / "d" / "DATA.ADD";
  int kills = 0;
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 1000) << "the change never ran to its end";
    testsupport::ToolResult result =
        DictadminKilledAt(point, {"passwd", file.string(), "bob"}, "new secret\n");
    if (result.status != -1) {
      ASSERT_EQ(result.status, 0) << result.err;
      break;
    }
    ++kills;
    SCOPED_TRACE("killed at write or sync " + std::to_string(point));
    // A change interrupted by the kill is rolled back, as the next writer would do.
    Dictionary::Recover(file.string());
    EXPECT_TRUE(Dictionary::OpenReadOnly(file.string()).Check().empty());
    // Whole: the old password or the new one, never neither.
    bool old_password = Verifies(file, "bob", "secret");
    bool new_password = Verifies(file, "bob", "new secret");
    EXPECT_NE(old_password, new_password);
    if (new_password) {  // the change had been made durable: put it back for the next point
      Dictionary::OpenForUpdate(file.string()).SetPassword("bob", "secret");
    }
  }
  EXPECT_GT(kills, 2);
  EXPECT_TRUE(Verifies(file, "bob", "new secret"));
}

// A dictionary made for a group appears under its name whole and already the group's to read,
// wherever dictadmin is killed.
TEST_F(FaultsTest, DictadminCreateForAGroupKilledAtEveryWriteAndSync) {
  const fs::path file = root_ / "NEW.ADD";
  // cppcheck-suppress getgrgidCalled ; the test's own thread is the only one that asks
  const group* own = getgrgid(getgid());
  ASSERT_NE(own, nullptr);
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 1000) << "the creation never ran to its end";
    SCOPED_TRACE("killed at write or sync " + std::to_string(point));
    testsupport::ToolResult result =
        DictadminKilledAt(point, {"create", "--group", own->gr_name, file.string()}, "");
    struct stat info {};
    if (stat(file.c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 07777, 0640u);
      EXPECT_EQ(info.st_gid, own->gr_gid);
      EXPECT_TRUE(Dictionary::OpenReadOnly(file.string()).Check().empty());
    }
    if (result.status != -1) {
      ASSERT_EQ(result.status, 0) << result.err;
      break;
    }
    fs::remove(file);
  }
}

TEST_F(FaultsTest, DiskFullWhileDictadminWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path disk = root_ / "disk";
  fs::create_directory(disk);
  if (mount("faults_test", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  const fs::path file = disk / "DATA.ADD";
  MakeDictionary(file, "bob", "secret");
  {  // fill what is left of the disk
    std::ofstream filler(disk / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  // Users are added until the disk refuses one; the dictionary then holds exactly those before.
  int refused_at = -1;
  for (int n = 0; n < 50 && refused_at < 0; ++n) {
    const std::string name = "user" + std::to_string(n);
    testsupport::ToolResult added = Dictadmin({"add-user", file.string(), name}, "pw\n");
    if (added.status == 0) continue;
    refused_at = n;
    EXPECT_EQ(added.status, 1);
    EXPECT_EQ(added.err.rfind("dictadmin: ", 0), 0u) << added.err;
    EXPECT_TRUE(Verifies(file, "bob", "secret"));
    EXPECT_FALSE(Dictionary::OpenReadOnly(file).FindUser(name));
    EXPECT_EQ(Dictionary::OpenReadOnly(file).ListUsers().size(), static_cast<size_t>(n + 1));
  }
  ASSERT_GE(refused_at, 0) << "the full disk never refused a change";
  fs::remove(disk / "filler");
  testsupport::ToolResult added = Dictadmin({"add-user", file.string(), "frank"}, "pw\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_TRUE(Verifies(file, "frank", "pw"));
}

}  // namespace
