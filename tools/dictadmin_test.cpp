/*
 * Runs the built dictadmin program as a child process and judges it by its exit status, its output
 * and the file it leaves. Each test works on a dictionary in a scratch folder of its own, mostly
 * made by running "create" first. Passwords are checked by opening the file through the dictionary
 * library, not through the tool. Tests of refusals keep a copy of the file's bytes and compare it
 * afterwards, so that a refused command is known to have changed nothing. Prompts are tested
 * through RunOnTerminal, the rest through RunTool.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "testsupport/files.h"
#include "testsupport/interrupted_change.h"
#include "testsupport/planted.h"
#include "testsupport/run_tool.h"
#include "testsupport/scratch_folder.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using dictionary::Dictionary;
using testsupport::ReadFile;
using testsupport::RunOnTerminal;
using testsupport::RunTool;
using testsupport::ToolResult;

// input becomes the tool's standard input, from which it takes passwords and import lines.
ToolResult Dictadmin(const std::vector<std::string>& args, const std::string& input = "") {
  return RunTool(DICTADMIN, args, input);
}

// Reads the stored verifier from the file and tests the password against it. An unknown user gives
// false, as FindUser then returns an empty optional.
bool Verifies(const std::string& path, const std::string& name, const std::string& password) {
  std::optional<scram::Verifier> verifier = Dictionary::OpenReadOnly(path).FindUser(name);
  return verifier && scram::VerifyPassword(*verifier, password);
}

// GoogleTest constructs the fixture anew for each test, so no test sees another's files. scratch_
// must stay declared before folder_, which is initialised from it. path_ is only a name at first:
// the file appears when a test runs "create".
class DictadminTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = folder_ + "/COMPANY.ADD"; }
  const testsupport::ScratchFolder scratch_{"dictadmin_test"};
  const std::string folder_ = scratch_.path().string();
  std::string path_;
};

// Takes two users through their whole life: added, listed, password changed, deleted. Input ends
// in three ways here: CR LF with a further line that must be ignored, a plain LF, and no line end
// at all.
TEST_F(DictadminTest, KeepsUsersWithPasswordsFromStandardInput) {
  EXPECT_EQ(Dictadmin({"create", path_}).status, 0);
  ToolResult added = Dictadmin({"add-user", path_, "alice"}, "s3cret-one\r\nignored\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(Dictadmin({"add-user", "--iterations", "5000", path_, "Bob"}, "pw-bob").status, 0);
  EXPECT_EQ(Dictadmin({"list", path_}).out, "alice\nBob\n");
  EXPECT_TRUE(Verifies(path_, "alice", "s3cret-one"));
  // Stored as "Bob" and found as "bob": names match without regard to case, but keep the spelling
  // they were added with, as the list above shows.
  EXPECT_EQ(Dictionary::OpenReadOnly(path_).FindUser("bob")->iterations, 5000u);

  ToolResult changed = Dictadmin({"passwd", path_, "ALICE"}, "s3cret-two\n");
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_TRUE(Verifies(path_, "alice", "s3cret-two"));
  EXPECT_FALSE(Verifies(path_, "alice", "s3cret-one"));
  EXPECT_EQ(Dictadmin({"del-user", path_, "bob"}).status, 0);
  EXPECT_EQ(Dictadmin({"list", path_}).out, "alice\n");
  // Both passwords contain "s3cret", so one search of the combined output finds either.
  for (const ToolResult& r : {added, changed}) {
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
  }
}

// Status 1 cases are well-formed commands that the dictionary or the password reader refuses;
// status 2 cases fail on the command line, before the file is opened. In each of them the
// dictionary must stay the same byte for byte.
TEST_F(DictadminTest, RefusesBadInputAndChangesNothing) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ASSERT_EQ(Dictadmin({"add-user", path_, "alice"}, "pw\n").status, 0);
  const std::string before = ReadFile(path_);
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
      {{"add-user", path_, "bob"}, std::string("pw\0cut\n", 7), 1, "holds a NUL character"},
      {{"add-user", path_, "b\tob"}, "pw\n", 1, "a control, invisible or direction-changing"},
      {{"add-user", path_, "b\u200bob"}, "pw\n", 1, "(U+200B)"},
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
    // Names the command in any failure below, since all cases share the same checks.
    for (const std::string& arg : c.args) command += arg + " ";
    SCOPED_TRACE(command);
    ToolResult result = Dictadmin(c.args, c.input);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    if (c.status == 1) {
      // rfind with position 0 can match only at the very start, so this tests for a prefix. It is
      // limited to status 1 because usage errors may be worded by CLI11, without the tool's name
      // in front.
      EXPECT_EQ(result.err.rfind("dictadmin: ", 0), 0u) << result.err;
    }
    EXPECT_EQ(ReadFile(path_), before);
  }
  EXPECT_EQ(Dictadmin({"list", path_}).out, "alice\n");
}

// Commands that only read must refuse an interrupted dictionary and name the command that helps;
// "recover" then rolls the change back to the last committed state, which holds just alice.
TEST_F(DictadminTest, RecoversAnInterruptedChange) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ASSERT_EQ(Dictadmin({"add-user", path_, "alice"}, "pw\n").status, 0);
  ASSERT_TRUE(testsupport::InterruptChange(path_));
  for (const char* command : {"list", "check"}) {
    ToolResult refused = Dictadmin({command, path_});
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_NE(refused.err.find("interrupted"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("\"dictadmin recover " + path_ + "\""), std::string::npos)
        << refused.err;
  }
  ToolResult recovered = Dictadmin({"recover", path_});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_NE(recovered.out.find("rolled back"), std::string::npos) << recovered.out;
  EXPECT_EQ(Dictadmin({"list", path_}).out, "alice\n");
  // A second run finds the work done: it still succeeds, but says that there was nothing to do.
  EXPECT_NE(Dictadmin({"recover", path_}).out.find("nothing to recover"), std::string::npos);
  EXPECT_EQ(Dictadmin({"check", path_}).status, 0);

  // Any command that changes the file recovers first.
  ASSERT_TRUE(testsupport::InterruptChange(path_));
  // No "recover" this time: opening the file for an update rolls the change back itself, and bob
  // is then added to the state that held alice.
  EXPECT_EQ(Dictadmin({"add-user", path_, "bob"}, "pw\n").status, 0);
  EXPECT_EQ(Dictadmin({"list", path_}).out, "alice\nbob\n");
}

// Covers the three answers to a check: sound, damaged pages, and a file refused because of what
// its schema holds.
TEST_F(DictadminTest, CheckSaysWhatIsDamaged) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ASSERT_EQ(Dictadmin({"add-user", path_, "alice"}, "pw\n").status, 0);
  ToolResult sound = Dictadmin({"check", path_});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out, "data dictionary \"" + path_ + "\" is sound\n");

  std::string bytes = ReadFile(path_);
  // Overwrites 64 bytes with 64 others, so the file keeps its length and only the content is
  // damaged. With pages of 4096 bytes, this offset is the start of the second page.
  bytes.replace(4096, 64, 64, '\xff');  // the header of a b-tree page
  // The unnamed stream is closed at the end of this statement, so the damaged bytes are in the
  // file before the tool is started.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  ToolResult damaged = Dictadmin({"check", path_});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("is damaged: "), std::string::npos) << damaged.err;
  EXPECT_NE(damaged.err.find("restore"), std::string::npos) << damaged.err;

  // A planted file whose users would never end is damaged too, and said so at once.
  const std::string planted = folder_ + "/PLANTED.ADD";
  ASSERT_EQ(Dictadmin({"create", planted}).status, 0);
  ASSERT_TRUE(testsupport::Plant(planted));
  for (const char* command : {"check", "list"}) {
    ToolResult endless = Dictadmin({command, planted});
    EXPECT_EQ(endless.status, 1);
    // "is damaged (" and not "is damaged: ": the text comes from the error thrown by the
    // dictionary layer, not from the list of findings that the check command prints, and so "list"
    // gives it as well.
    EXPECT_NE(endless.err.find("\"" + planted + "\" is damaged (it holds a view \"users\""),
              std::string::npos)
        << endless.err;
    EXPECT_NE(endless.err.find("restore it from a backup"), std::string::npos) << endless.err;
  }
}

// One import that adds two users and changes a third. Only the first colon divides a line, so
// bob's password is "secret:with:colons". The lines end in CR LF, LF and end of input. The
// byte-order mark stands in a literal of its own because the b of "bob" is a hex digit and would
// otherwise be read as part of the escape before it.
TEST_F(DictadminTest, ImportsNameAndPasswordLinesAddingAndChanging) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ASSERT_EQ(Dictadmin({"add-user", path_, "Alice"}, "old-secret\n").status, 0);
  // A byte-order mark, as some editors put at the start of a file, is not part of the first name.
  ToolResult imported = Dictadmin({"import", "--iterations", "5000", path_},
                                  "\xEF\xBB\xBF"
                                  "bob:secret:with:colons\r\nALICE:new-secret\ncarol:c-secret");
  EXPECT_EQ(imported.status, 0) << imported.err;
  // bob and carol are new, while ALICE matches the existing Alice: 2 added and 1 changed make 3.
  // The list below shows that the change left Alice's spelling alone.
  EXPECT_EQ(imported.out, "imported 3 users into \"" + path_ + "\" (2 added, 1 changed)\n");
  EXPECT_EQ(imported.err, "");  // no progress line when standard error is not a terminal
  EXPECT_EQ(Dictadmin({"list", path_}).out, "Alice\nbob\ncarol\n");
  EXPECT_TRUE(Verifies(path_, "bob", "secret:with:colons"));
  EXPECT_TRUE(Verifies(path_, "alice", "new-secret"));
  EXPECT_FALSE(Verifies(path_, "alice", "old-secret"));
  EXPECT_TRUE(Verifies(path_, "carol", "c-secret"));
  // The --iterations option applies to each imported user, not only to add-user and passwd.
  EXPECT_EQ(Dictionary::OpenReadOnly(path_).FindUser("carol")->iterations, 5000u);
}

// An import is all or nothing. Each bad line is placed third, after two good lines and before
// another, so a tool that wrote as it read would already have changed alice and added bob.
TEST_F(DictadminTest, ImportRefusesABatchWithABadLineAndChangesNothing) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ASSERT_EQ(Dictadmin({"add-user", path_, "alice"}, "old-secret\n").status, 0);
  const std::string before = ReadFile(path_);
  const std::string good = "alice:new-secret\nbob:b-secret\n";
  struct Case {
    std::string bad_line;
    std::string error;
  } cases[] = {
      {"no-colon-secret", "line 3: it has no colon"},
      {":x-secret", "line 3: the user name is empty"},
      {"dave:", "line 3: the password is empty"},
      {"da\tve:x-secret", "line 3: the user name holds a control, invisible"},
      {"da\u200dve:x-secret",
       "line 3: the user name holds a control, invisible or direction-changing character (U+200D)"},
      {"da\xffve:x-secret", "line 3: the user name is not valid UTF-8"},
      {"dave:" + std::string(size_t{1} << 20, 's'), "line 3: the line is longer than 1281 bytes"},
      {"BOB:x-secret", "line 3: user \"BOB\" is given already on line 2"},
      {"dave:bad\x01secret", "line 3: the password holds characters that SCRAM refuses"},
      {"dave:" + std::string(1100, 's'), "line 3: the password is longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ToolResult result = Dictadmin({"import", path_}, good + c.bad_line + "\nerin:e-secret\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was changed"), std::string::npos) << result.err;
    // Passwords in the batch contain "secret", even the line without a colon, so an error message
    // that quoted the offending line would be caught here.
    EXPECT_EQ((result.out + result.err).find("secret"), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(path_), before);
  }
  EXPECT_TRUE(Verifies(path_, "alice", "old-secret"));
}

// A text file that happens to have the extension must be refused by every command, create
// included, and come out untouched.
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
      {"check", text},
      {"recover", text},
      {"import", text},
  };
  for (const std::vector<std::string>& args : commands) {
    // The same input serves all commands: a password for those that want one, a line without a
    // colon for import, ignored by the rest.
    ToolResult result = Dictadmin(args, "pw\n");
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_NE(result.err, "") << args[0];
  }
  struct stat after;
  ASSERT_EQ(stat(text.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(text), "not a dictionary\n");
  // Comparing the time of the last write as well as the content also catches a tool that rewrote
  // the file with the same bytes.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Counts the folder's entries: NOTES.ADD must be the only one, with no journal or temporary file
  // left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// Another program's database with a change of its own interrupted, which SQLite would roll back as
// soon as it read the file as a writer: each command that changes files refuses it before that,
// and the file and its journal stay as they were, byte for byte.
TEST_F(DictadminTest, LeavesAnotherProgramsInterruptedChangeAlone) {
  const std::string foreign = folder_ + "/OTHER.ADD";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  const char* schema =  // columns that InterruptChange can copy rows of
      "CREATE TABLE users (name, salt, iterations, stored_key, server_key);"
      "INSERT INTO users VALUES ('x', randomblob(100), 1, randomblob(100), randomblob(100));";
  // The table must exist and hold a row before InterruptChange runs, as that copies rows of it.
  EXPECT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(testsupport::InterruptChange(foreign));
  const std::string file_before = ReadFile(foreign);
  // SQLite keeps its rollback journal beside the database, under the same name with "-journal"
  // added. Reading both files now gives the state that each command must leave.
  const std::string journal_before = ReadFile(foreign + "-journal");
  const std::vector<std::string> commands[] = {
      {"add-user", foreign, "alice"}, {"passwd", foreign, "alice"},
      {"del-user", foreign, "alice"}, {"import", foreign},
      {"recover", foreign},
  };
  for (const std::vector<std::string>& args : commands) {
    // The line works both as a password and as a valid import line, so the only thing left to
    // refuse is the file itself.
    ToolResult result = Dictadmin(args, "alice:pw\n");
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_NE(result.err.find("is not a data dictionary (it is an SQLite database of another "
                              "program)"),
              std::string::npos)
        << result.err;
    // Compared inside the loop, so that a failure names the command that touched the files.
    EXPECT_EQ(ReadFile(foreign), file_before) << args[0];
    EXPECT_EQ(ReadFile(foreign + "-journal"), journal_before) << args[0];
  }
}

// Each pair is a piece of the prompt to wait for and the answer to type. The text typed must not
// appear in what the terminal showed, which proves that echo was off.
TEST_F(DictadminTest, AsksTwiceOnATerminalWithoutEcho) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ToolResult added = RunOnTerminal(DICTADMIN, {"add-user", path_, "alice"},
                                   {{"password", "typed-secret"}, {"Again", "typed-secret"}});
  EXPECT_EQ(added.status, 0) << added.out;
  EXPECT_EQ(added.out.find("typed-secret"), std::string::npos) << added.out;
  EXPECT_TRUE(Verifies(path_, "alice", "typed-secret"));

  ToolResult mismatch = RunOnTerminal(DICTADMIN, {"passwd", path_, "alice"},
                                      {{"password", "first-try"}, {"Again", "second-try"}});
  // Two different answers are an error, and the password set before remains valid.
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.out.find("do not match"), std::string::npos) << mismatch.out;
  EXPECT_TRUE(Verifies(path_, "alice", "typed-secret"));
}

// A terminal user should learn that the name is wrong before typing a password twice. The existing
// user is given as "ALICE", so the early check has to ignore case as well.
TEST_F(DictadminTest, NamesAnUnknownOrTakenUserBeforeAskingForThePassword) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ASSERT_EQ(Dictadmin({"add-user", path_, "alice"}, "pw-of-alice\n").status, 0);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"add-user", path_, "ALICE"}, "already exists"},
      {{"passwd", path_, "bob"}, "there is no user \"bob\""},
  };
  for (const auto& c : cases) {
    // No prompt to answer: the tool must fail before it asks.
    ToolResult result = RunOnTerminal(DICTADMIN, c.args, {});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find(c.error), std::string::npos) << result.out;
    // These are the first words of the prompt that NewPassword shows, so finding them would mean
    // that the tool asked before it checked the name.
    EXPECT_EQ(result.out.find("New password"), std::string::npos) << result.out;
  }
}

// The dictionary layer says what is wrong; dictadmin adds the command of its own that helps.
TEST_F(DictadminTest, AddsTheCommandThatHelps) {
  ASSERT_EQ(Dictadmin({"create", path_}).status, 0);
  ASSERT_EQ(Dictadmin({"add-user", path_, "alice"}, "pw-of-alice\n").status, 0);
  const std::string text = folder_ + "/NOTES.ADD";
  std::ofstream(text) << "not a dictionary\n";
  // error is the expected end of the message, from the dictionary layer's words to the advice. The
  // two "already exists" cases belong together: add-user is pointed to passwd, while create must
  // get no such hint.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"list", text},
       "is not a data dictionary (it is not an SQLite database): check the path, or make a "
       "dictionary with \"dictadmin create\"\n"},
      {{"add-user", path_, "ALICE"},
       "already exists in data dictionary \"" + path_ +
           "\": use \"dictadmin passwd\" to change the password\n"},
      {{"passwd", path_, "bob"},
       "there is no user \"bob\" in data dictionary \"" + path_ + "\": see \"dictadmin list\"\n"},
      {{"del-user", path_, "bob"}, ": see \"dictadmin list\"\n"},
      {{"create", path_}, "already exists: choose another path, or remove the file first\n"},
  };
  for (const auto& c : cases) {
    ToolResult result = Dictadmin(c.args, "pw\n");
    EXPECT_EQ(result.status, 1) << c.args[0];
    // The expected texts include the final newline, so nothing may follow the advice.
    EXPECT_TRUE(result.err.ends_with(c.error)) << result.err;
  }
}

TEST_F(DictadminTest, CreateWithAGroupLetsThatGroupRead) {
  // cppcheck-suppress getgrgidCalled ; the test's own thread is the only one that asks
  const group* own = getgrgid(getgid());
  // A process can run under a group id that has no entry in the group database, as in some
  // containers; the test needs the name and cannot go on without it.
  ASSERT_NE(own, nullptr);
  // The test's own group is used because an unprivileged process may give its files only to groups
  // it belongs to.
  ToolResult created = Dictadmin({"create", "--group", own->gr_name, path_});
  ASSERT_EQ(created.status, 0) << created.err;
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  // 0640 lets the owner read and write, the group read, and others do nothing.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_gid, getgid());

  const std::string other = path_ + ".other";
  ToolResult unknown = Dictadmin({"create", "--group", "no-such-group-here", other});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no group \"no-such-group-here\""), std::string::npos) << unknown.err;
  // The group is looked up before the dictionary is made, so a mistyped name must not leave a file
  // that would block the next attempt.
  EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace tools
