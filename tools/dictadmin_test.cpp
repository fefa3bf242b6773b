#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "tools/run_tool.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using dictionary::Dictionary;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ToolResult Dictadmin(const std::vector<std::string>& args, const std::string& input = "") {
  return RunTool(DICTADMIN, args, input);
}

bool Verifies(const std::string& path, const std::string& name, const std::string& password) {
  std::optional<dictionary::Verifier> verifier = Dictionary::OpenReadOnly(path).FindUser(name);
  return verifier && dictionary::VerifyPassword(*verifier, password);
}

class DictadminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dictadmin_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/COMPANY.ADD";
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string folder_;
  std::string path_;
};

TEST_F(DictadminTest, KeepsUsersWithPasswordsFromStandardInput) {
  EXPECT_EQ(Dictadmin({"create", path_}).status, 0);
  ToolResult added = Dictadmin({"add-user", path_, "alice"}, "s3cret-one\r\nignored\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(Dictadmin({"add-user", "--iterations", "5000", path_, "Bob"}, "pw-bob").status, 0);
  EXPECT_EQ(Dictadmin({"list", path_}).out, "alice\nBob\n");
  EXPECT_TRUE(Verifies(path_, "alice", "s3cret-one"));
  EXPECT_EQ(Dictionary::OpenReadOnly(path_).FindUser("bob")->iterations, 5000u);

  ToolResult changed = Dictadmin({"passwd", path_, "ALICE"}, "s3cret-two\n");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_TRUE(Verifies(path_, "alice", "s3cret-two"));
  EXPECT_FALSE(Verifies(path_, "alice", "s3cret-one"));
  EXPECT_EQ(Dictadmin({"del-user", path_, "bob"}).status, 0);
  EXPECT_EQ(Dictadmin({"list", path_}).out, "alice\n");
  for (const ToolResult& r : {added, changed}) {
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
  }
}

TEST_F(DictadminTest, RefusesBadInputAndChangesNothing) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ASSERT_EQ(Dictadmin({"add-user", path_, "alice"}, "pw\n").status, 0);
  const std::string before = ReadBytes(path_);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string error;
  } cases[] = {
      {{"add-user", path_, "ALICE"}, "pw2\n", 1, "already exists"},
      {{"passwd", path_, "nobody"}, "pw2\n", 1, "no user \"nobody\""},
      {{"del-user", path_, "nobody"}, "", 1, "no user \"nobody\""},
      {{"add-user", path_, "bob"}, "", 1, "standard input is empty"},
      {{"add-user", path_, "bob"}, "\n", 1, "password is empty"},
      {{"add-user", path_, "bob"}, std::string(5000, 'x'), 1, "longer than"},
      {{"add-user", path_, "b\tob"}, "pw\n", 1, "control characters"},
      {{"create", path_}, "", 1, "already exists"},
      {{"list", folder_ + "/MISSING.ADD"}, "", 1, "does not exist"},
      {{"add-user", path_, "bob", "pw-on-the-command-line"}, "", 2, ""},
      {{"add-user", "--iterations", "100", path_, "bob"}, "pw\n", 2, ""},
      {{"add-user", path_}, "pw\n", 2, ""},
      {{"rename", path_}, "", 2, ""},
      {{}, "", 2, ""},
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& arg : c.args) command += arg + " ";
    SCOPED_TRACE(command);
    ToolResult result = Dictadmin(c.args, c.input);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    if (c.status == 1) {
      EXPECT_EQ(result.err.rfind("dictadmin: ", 0), 0u) << result.err;
    }
    EXPECT_EQ(ReadBytes(path_), before);
  }
  EXPECT_EQ(Dictadmin({"list", path_}).out, "alice\n");
}

TEST_F(DictadminTest, LeavesAFileThatIsNotADictionaryAlone) {
  std::string text = folder_ + "/NOTES.ADD";
  std::ofstream(text) << "not a dictionary\n";
  struct stat before;
  ASSERT_EQ(stat(text.c_str(), &before), 0);
  const std::vector<std::string> commands[] = {
      {"create", text},
      {"add-user", text, "alice"},
      {"passwd", text, "alice"},
      {"del-user", text, "a"},
      {"list", text},
  };
  for (const std::vector<std::string>& args : commands) {
    ToolResult result = Dictadmin(args, "pw\n");
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_NE(result.err, "") << args[0];
  }
  struct stat after;
  ASSERT_EQ(stat(text.c_str(), &after), 0);
  EXPECT_EQ(ReadBytes(text), "not a dictionary\n");
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(DictadminTest, AsksTwiceOnATerminalWithoutEcho) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ToolResult added = RunOnTerminal(DICTADMIN, {"add-user", path_, "alice"},
                                   {{"password", "typed-secret"}, {"Again", "typed-secret"}});
  EXPECT_EQ(added.status, 0) << added.out;
  EXPECT_EQ(added.out.find("typed-secret"), std::string::npos) << added.out;
  EXPECT_TRUE(Verifies(path_, "alice", "typed-secret"));

  ToolResult mismatch = RunOnTerminal(DICTADMIN, {"passwd", path_, "alice"},
                                      {{"password", "first-try"}, {"Again", "second-try"}});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.out.find("do not match"), std::string::npos) << mismatch.out;
  EXPECT_TRUE(Verifies(path_, "alice", "typed-secret"));
}

TEST_F(DictadminTest, CreateWithAGroupLetsThatGroupRead) {
  const group* own = getgrgid(getgid());
  ASSERT_NE(own, nullptr);
  ToolResult created = Dictadmin({"create", "--group", own->gr_name, path_});
  ASSERT_EQ(created.status, 0) << created.err;
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_gid, getgid());

  const std::string other = path_ + ".other";
  ToolResult unknown = Dictadmin({"create", "--group", "no-such-group-here", other});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no group \"no-such-group-here\""), std::string::npos) << unknown.err;
  EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace tools
