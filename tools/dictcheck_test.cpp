#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "tools/run_tool.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

class DictcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dictcheck_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    dictionary_ = folder_ + "/COMPANY.ADD";
    dictionary::Dictionary::Create(dictionary_);
    dictionary::Dictionary::OpenForUpdate(dictionary_).AddUser("alice", "alice-pw");
    std::ofstream(folder_ + "/ace.ini") << "; no drives, default ports\n";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs dictcheck with only the local server allowed unless args choose otherwise.
  ToolResult Dictcheck(const std::vector<std::string>& args, const std::string& input = "") {
    return RunTool(DICTCHECK, args, input, {"ACE_SETTINGS=" + folder_ + "/ace.ini"});
  }

  std::string folder_;
  std::string dictionary_;
};

TEST_F(DictcheckTest, PrintsOkWhenThePathOpens) {
  ToolResult login =
      Dictcheck({"--user", "ALICE", "--server-types", "local", dictionary_}, "alice-pw\n");
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "ok\n");
  ToolResult folder = Dictcheck({"--server-types", "local", folder_});
  EXPECT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.out, "ok\n");
}

TEST_F(DictcheckTest, PrintsTheEngineErrorOnFailure) {
  const std::vector<std::string> failing[] = {
      {"--user", "alice", "--server-types", "local", dictionary_},
      {"--user", "nobody", "--server-types", "local", dictionary_},
      {"--server-types", "local", folder_ + "/MISSING.ADD"},
  };
  for (const std::vector<std::string>& args : failing) {
    ToolResult result = Dictcheck(args, "wrong-pw\n");
    EXPECT_EQ(result.status, 1) << args[1];
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    EXPECT_EQ(result.err.find("wrong-pw"), std::string::npos) << result.err;
  }
}

TEST_F(DictcheckTest, LoginFromASettingsFileSaysWhenItsPasswordWasIgnored) {
  const std::string settings = folder_ + "/Project1.ini";
  std::ofstream(settings) << "[Connection]\nUsername = alice\nPassword = alice-pw\n";
  const std::vector<std::string> args = {"--settings", settings, "--server-types", "local",
                                         dictionary_};
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
  ToolResult private_file = Dictcheck(args);
  EXPECT_EQ(private_file.status, 0) << private_file.err;
  EXPECT_EQ(private_file.out, "ok\n");

  fs::permissions(settings, fs::perms::group_read, fs::perm_options::add);
  ToolResult shared_file = Dictcheck(args);
  EXPECT_EQ(shared_file.status, 1);
  EXPECT_NE(shared_file.err.find("login failed for user \"alice\""), std::string::npos)
      << shared_file.err;
  EXPECT_NE(shared_file.err.find("; the Password in " + settings +
                                 " was ignored because group or others can access the file; "
                                 "make it private with: chmod 600 " +
                                 settings + "\n"),
            std::string::npos)
      << shared_file.err;
  EXPECT_EQ(shared_file.err.find("alice-pw"), std::string::npos);
}

TEST_F(DictcheckTest, BadUsageExitsTwo) {
  const std::vector<std::string> usages[] = {
      {},
      {"--server-types", "local,floppy", dictionary_},
      {"--server-types", "", dictionary_},
      {dictionary_, folder_},
      {"--user", "alice", dictionary_},  // standard input is empty: no password to read
      {"--user", "alice", "--settings", folder_ + "/Project1.ini", dictionary_},
  };
  for (const std::vector<std::string>& args : usages) {
    ToolResult result = Dictcheck(args);
    EXPECT_EQ(result.status, 2) << (args.empty() ? "" : args[0]) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace tools
