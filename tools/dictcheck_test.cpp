// dictcheck as scripts and monitoring run it: the real binary, real dictionaries, a real
// dictserver on loopback, a port that refuses connections.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/planted.h"
#include "testsupport/run_tool.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/server_process.h"
#include "testsupport/test_certificates.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using testsupport::RunOnTerminal;
using testsupport::RunTool;
using testsupport::ToolResult;

// Runs the dictcheck binary as a child process and compares its exit status and both output
// streams with what a script would expect. Each test gets a fresh scratch folder holding a
// dictionary with one user and an ace.ini whose remote port refuses connections, so a plain file
// path ends at the local server. Tests that need an answering server start a real one on the same
// folder and use the path it returns. Settings, dictionaries, logs and certificates share that
// folder, so files have to be written and closed before the process that reads them starts.
class DictcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dictionary_ = folder_ + "/COMPANY.ADD";
    dictionary::Dictionary::Create(dictionary_);
    dictionary::Dictionary::OpenForUpdate(dictionary_).AddUser("alice", "alice-pw");
    // With nothing answering at this port, a check that allows both server types falls back to the
    // local server, and one limited to remote ends as "no server answered".
    UseRemotePort(refusing_.port());
  }

  // The dictserver "on this machine" that the engine tries first listens on port.
  void UseRemotePort(unsigned short port) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // tool reads it. Opening it truncates, so a second call replaces the port that SetUp wrote.
    std::ofstream(folder_ + "/ace.ini") << "[Remote]\nPort = " << port << "\n";
  }

  // ACE_SETTINGS points the child at this test's own ace.ini, so settings installed on the machine
  // do not decide the outcome. Tests that start the tool in another way must pass it themselves if
  // they depend on the port.
  ToolResult Dictcheck(const std::vector<std::string>& args, const std::string& input = "") {
    return RunTool(DICTCHECK, args, input, {"ACE_SETTINGS=" + folder_ + "/ace.ini"});
  }

  // A real dictserver serving folder_ as the share "data", with TLS when asked; its
  // \\127.0.0.1:port path to COMPANY.ADD.
  std::string Serve(bool tls = false) {
    std::ofstream settings(folder_ + "/dictserver.ini");
    // Port 0 lets the system pick a free port, so tests can run side by side; the number is known
    // once the server has started.
    settings << "[Server]\nPort = 0\n[Roots]\ndata = " << folder_ << "\n";
    if (tls) {
      // create_directory accepts a folder that already exists. The certificates must be on disk
      // before the server starts, since its settings name their files.
      fs::create_directory(folder_ + "/pki");
      testsupport::TestCertificates pki(folder_ + "/pki");
      settings << "[TLS]\nCertificate = " << pki.server.certificate.string()
               << "\nKey = " << pki.server.key.string() << "\n";
    }
    // The stream is still in scope here, so without this close the server could start on settings
    // that sit unwritten in the buffer.
    settings.close();
    // On a second call the new server is started before the assignment destroys the old one, so
    // both run for a moment; with a fixed port they would collide.
    server_ = std::make_unique<testsupport::ServerProcess>(
        DICTSERVER_PATH, folder_ + "/dictserver.ini", folder_ + "/dictserver.log");
    return "\\\\127.0.0.1:" + std::to_string(server_->port()) + "\\data\\COMPANY.ADD";
  }

  testsupport::LoopbackSocket refusing_;
  const testsupport::ScratchFolder scratch_{"dictcheck_test"};
  // Initialized from scratch_, so it must stay declared after it.
  const std::string folder_ = scratch_.path().string();
  std::string dictionary_;
  // Declared last so that it is destroyed first: the server object goes before the folder its
  // files live in.
  std::unique_ptr<testsupport::ServerProcess> server_;
};

TEST_F(DictcheckTest, ExitStatusTellsWhoAnswered) {
  const std::string served = Serve();
  const std::string planted = folder_ + "/PLANTED.ADD";
  // The damage goes into a copy, because other rows still need COMPANY.ADD to open.
  fs::copy_file(dictionary_, planted);
  ASSERT_TRUE(testsupport::Plant(planted));
  struct Row {
    // The path or the offending option's argument comes last, as the trace below shows args.back()
    // to name the row.
    std::vector<std::string> args;
    std::string password;
    int status;
    std::string line;  // the start of what dictcheck prints
  };
  // The rows cover all four exit statuses. The overlong name shows why StatusOf looks at
  // ulServerAnswered before the code: 5001 alone would count as "no attempt" (3), but here the
  // server itself said so, which makes it a refusal (1). The last two rows fail while the options
  // are parsed, so no path is tried.
  const Row rows[] = {
      {{"--user", "alice", "--password-stdin", served}, "alice-pw", 0, "ok\n"},
      {{"--user", "alice", "--password-stdin", dictionary_}, "alice-pw", 0, "ok\n"},
      {{folder_}, "", 0, "ok\n"},
      {{"--user", "alice", "--password-stdin", served}, "wrong-pw", 1, "5009 AE_LOGIN_FAILED: "},
      {{"--user", "bob", "--password-stdin", dictionary_}, "wrong-pw", 1, "5009 AE_LOGIN_FAILED: "},
      {{"--server-types", "local", "-t", "5", "--user", "alice", "--password-stdin", planted},
       "alice-pw",
       1,
       "5008 AE_DAMAGED_DICTIONARY: "},
      {{folder_ + "/MISSING.ADD"}, "", 1, "5006 AE_NOT_FOUND: "},
      // A path that the server takes as invalid: a name longer than any file system allows.
      {{served.substr(0, served.rfind('\\') + 1) + std::string(300, 'x') + ".ADD"},
       "",
       1,
       "5001 AE_INVALID_ARGUMENT: dictserver at 127.0.0.1:"},
      {{"--server-types", "remote", dictionary_}, "", 2, "5003 AE_NO_SERVER: "},
      {{"--server-types", "local", "D:\\X.ADD"}, "", 3, "5005 AE_DRIVE_NOT_MAPPED: "},
      {{"--timeout", "0", folder_}, "", 3, "--timeout: "},
      {{"--floppy", folder_}, "", 3, "The following argument was not expected: --floppy"},
  };
  for (const Row& row : rows) {
    // The newline ends the line that --password-stdin reads; rows without that option leave it
    // unread.
    ToolResult result = Dictcheck(row.args, row.password + "\n");
    SCOPED_TRACE(row.args.back() + " " + result.err);
    EXPECT_EQ(result.status, row.status);
    const std::string& shown = row.status == 0 ? result.out : result.err;
    EXPECT_EQ(shown.rfind(row.line, 0), 0u);
    // Both passwords in the table end in "-pw", so this one search catches either of them leaking
    // into an error message.
    EXPECT_EQ(result.err.find("-pw"), std::string::npos);
  }
}

TEST_F(DictcheckTest, SeveralPathsInOrderAndTheHighestStatusWins) {
  // The single statuses are 0, 1, 3 and 0, so the run as a whole must exit with 3, although the
  // last path opened.
  const std::vector<std::string> paths{folder_, folder_ + "/MISSING.ADD", "D:\\X.ADD", folder_};
  // With "1" the calling thread checks all four paths; with "3" two more threads share them, and
  // the output must still follow the order of the paths.
  for (const char* jobs : {"1", "3"}) {
    std::vector<std::string> args{"-j", jobs};
    args.insert(args.end(), paths.begin(), paths.end());
    ToolResult result = Dictcheck(args);
    EXPECT_EQ(result.status, 3);
    // The two successes go to standard output and the two failures to standard error, so each
    // stream is checked for its own order.
    EXPECT_EQ(result.out, folder_ + ": ok\n" + folder_ + ": ok\n");
    std::istringstream errors(result.err);
    std::string line;
    ASSERT_TRUE(std::getline(errors, line));
    EXPECT_EQ(line.rfind(folder_ + "/MISSING.ADD: 5006 AE_NOT_FOUND: ", 0), 0u) << line;
    ASSERT_TRUE(std::getline(errors, line));
    EXPECT_EQ(line.rfind("D:\\X.ADD: 5005 AE_DRIVE_NOT_MAPPED: ", 0), 0u) << line;

    args.insert(args.begin(), "--quiet");
    ToolResult quiet = Dictcheck(args);
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.out + quiet.err, "");
  }
}

TEST_F(DictcheckTest, JsonSaysWhetherTheCheckRanOverTlsWithItsLoginBound) {
  // The second round calls Serve again, which rewrites dictserver.ini with a [TLS] section and
  // replaces the running server.
  for (bool tls : {false, true}) {
    const std::string served = Serve(tls);
    ToolResult result =
        Dictcheck({"--json", "--user", "alice", "--password-stdin", served}, "alice-pw\n");
    ASSERT_EQ(result.status, 0) << result.err;
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object();
    if (tls) {
      EXPECT_EQ(object["tls"].toString(), "TLSv1.3") << result.out;
      EXPECT_TRUE(object["channel_binding"].toBool()) << result.out;
    } else {
      // isNull holds for a JSON null but not for an absent key, so dropping "tls" from the output
      // would fail here.
      EXPECT_TRUE(object["tls"].isNull()) << result.out;
      EXPECT_FALSE(object["channel_binding"].toBool()) << result.out;
    }
  }
}

// Another program in the middle of a change holds the dictionary: the server's answer names that
// lock, dictcheck counts it as an answer, and the server's log warns of it.
TEST_F(DictcheckTest, ADictionaryLockedByAnotherProgramIsAnAnswerAndAWarning) {
  const std::string served = Serve();
  sqlite3* other_program = nullptr;
  ASSERT_EQ(sqlite3_open(dictionary_.c_str(), &other_program), SQLITE_OK);
  // EXCLUSIVE takes the lock at once instead of at the first write, and it stays held while
  // dictcheck runs.
  ASSERT_EQ(sqlite3_exec(other_program, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ToolResult result =
      Dictcheck({"-t", "12", "--user", "alice", "--password-stdin", served}, "alice-pw\n");
  // Closing the connection rolls the open transaction back and frees the lock, so it has to wait
  // until dictcheck has finished.
  sqlite3_close(other_program);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err.rfind("5021 AE_DICTIONARY_LOCKED: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("is locked by another program"), std::string::npos) << result.err;

  // The server is stopped before its log is read, so that the log is complete.
  ASSERT_EQ(server_->Stop(), 0);
  std::ifstream log(folder_ + "/dictserver.log");
  std::string line;
  bool warned = false;
  while (std::getline(log, line)) {
    if (line.find("locked by another program") == std::string::npos) continue;
    // "<4>" is the syslog prefix for a warning; each line about the lock must carry it.
    EXPECT_EQ(line.rfind("<4>", 0), 0u) << line;
    warned = true;
  }
  // Without this the loop would also pass on a log that does not mention the lock.
  EXPECT_TRUE(warned);
}

TEST_F(DictcheckTest, ErrorLineIsNeverCut) {
  // No part of this path exists. The 70000-byte name makes the message longer than 64 KiB, so a
  // fixed buffer of that size anywhere on its way would cut the end that is searched for below.
  const std::string deep = folder_ + "/" + std::string(200, 'd') + "/" + std::string(5000, 'x') +
                           "/" + std::string(70000, 'y') + "/END.ADD";
  ToolResult result = Dictcheck({"--server-types", "local", deep});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(std::string(70000, 'y') + "/END.ADD"), std::string::npos);
  EXPECT_EQ(result.err.back(), '\n');
}

TEST_F(DictcheckTest, JsonCarriesEveryFieldAndTheServerThatAnswered) {
  const std::string served = Serve();
  ToolResult result =
      Dictcheck({"--json", "--user", "alice", "--password-stdin", served, dictionary_,
                 "\\\\127.0.0.1:" + std::to_string(refusing_.port()) + "\\data\\\x01\xff.ADD"},
                "alice-pw\n");
  // The three paths give 0, 0 and 2, and the highest wins.
  EXPECT_EQ(result.status, 2) << result.err;
  // With --json a failed path is reported on standard output too, so standard error stays empty.
  EXPECT_EQ(result.err, "");
  std::istringstream lines(result.out);
  std::vector<QJsonObject> objects;
  for (std::string line; std::getline(lines, line);) {
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
    objects.push_back(document.object());
  }
  ASSERT_EQ(objects.size(), 3u);
  const QString remote = "127.0.0.1:" + QString::number(server_->port());
  EXPECT_EQ(objects[0]["path"].toString().toStdString(), served);
  EXPECT_TRUE(objects[0]["ok"].toBool());
  EXPECT_EQ(objects[0]["status"].toInt(), 0);
  EXPECT_EQ(objects[0]["error"].toInt(), 0);
  EXPECT_EQ(objects[0]["error_name"].toString(), "AE_SUCCESS");
  EXPECT_EQ(objects[0]["message"].toString(), "");
  EXPECT_EQ(objects[0]["server"].toString(), remote);
  // dictionary_ is a plain path: the engine tries the refusing port from ace.ini first and then
  // opens it locally.
  EXPECT_EQ(objects[1]["server"].toString(), "local");  // the remote one refused: nothing there
  EXPECT_FALSE(objects[2]["ok"].toBool());
  EXPECT_EQ(objects[2]["status"].toInt(), 2);
  EXPECT_EQ(objects[2]["error"].toInt(), 5014);
  EXPECT_EQ(objects[2]["error_name"].toString(), "AE_SERVER_UNREACHABLE");
  EXPECT_TRUE(objects[2]["server"].isNull());
  EXPECT_TRUE(objects[2]["message"].toString().contains("cannot reach dictserver"));
  // The control byte 0x01 is escaped and comes back unchanged from the parser, while 0xff, which
  // starts no UTF-8 character, comes back as U+FFFD.
  EXPECT_TRUE(objects[2]["path"].toString().endsWith(QString::fromUtf8("\x01\uFFFD.ADD")));
  for (const QJsonObject& object : objects) {
    const QJsonObject ms = object["ms"].toObject();
    double phases = 0;
    for (const char* phase : {"settings", "lookup", "connect", "open", "login"}) {
      ASSERT_TRUE(ms[phase].isDouble()) << phase;
      EXPECT_GE(ms[phase].toDouble(), 0) << phase;
      phases += ms[phase].toDouble();
    }
    // Each time is printed with three decimals and so may be off by 0.0005; over five phases and
    // the total that adds up to 0.003, which the margin of 0.01 covers.
    EXPECT_LE(phases, ms["total"].toDouble() + 0.01);
  }
  // A dictserver login: its phases were each measured.
  for (const char* phase : {"lookup", "connect", "open", "login"}) {
    EXPECT_GT(objects[0]["ms"].toObject()[phase].toDouble(), 0) << phase;
  }
}

// Bytes of a path that start no UTF-8 character (stray bytes, overlong forms, surrogates, code
// points past U+10FFFF) come out as U+FFFD, one for each byte, so that every line is valid JSON.
TEST_F(DictcheckTest, JsonShowsEveryByteThatIsNotUtf8AsAReplacementCharacter) {
  const struct {
    std::string bytes;
    // The expected text as it stands in the raw output: the six characters of the escape, not the
    // character it means.
    std::string shown;
  } cases[] = {
      {"\xff", "\\ufffd"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},                            // "/", overlong
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},                 // "/", overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},                 // U+D800, a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},      // U+110000
      {"\xc3\xa9\xf0\x9f\x99\x82", "\xc3\xa9\xf0\x9f\x99\x82"},  // valid: kept
  };
  // The port refuses, so each check ends with status 2, yet the path is still printed, which is
  // all this test needs.
  const std::string server = "\\\\127.0.0.1:" + std::to_string(refusing_.port()) + "\\data\\";
  for (const auto& c : cases) {
    ToolResult result = Dictcheck({"--json", server + "a" + c.bytes + "b.ADD"});
    EXPECT_EQ(result.status, 2) << result.err;
    // The "a" and "b" on either side pin the number of replacements: one too many or too few would
    // not match.
    EXPECT_NE(result.out.find("a" + c.shown + "b.ADD\""), std::string::npos) << result.out;
    EXPECT_EQ(QString::fromUtf8(result.out).toStdString(), result.out);  // all valid UTF-8
  }
}

// When the system starts no more threads, the paths of the jobs that could not start are
// checked by the others.
TEST_F(DictcheckTest, JobsThatCannotStartLeaveTheirPathsToTheOthers) {
  // A stack limit beyond the machine's memory, which new threads take as their stack size.
  ToolResult result =
      RunTool("/bin/sh",
              {"-c", "ulimit -s 17179869184 || exit 99; exec \"$0\" \"$@\"", DICTCHECK,
               "--server-types", "local", "-j", "3", folder_, folder_, folder_},
              "", {"ACE_SETTINGS=" + folder_ + "/ace.ini"});
  // 99 lies outside dictcheck's own statuses 0 to 3, so it can only come from the shell failing to
  // raise the limit. After that exec replaces the shell, and the status is dictcheck's.
  if (result.status == 99) GTEST_SKIP() << "the stack limit cannot be raised here";
  EXPECT_EQ(result.status, 0) << result.err;
  // Even if no extra thread starts, the calling thread works through all three paths, so each has
  // its line.
  EXPECT_EQ(result.out, folder_ + ": ok\n" + folder_ + ": ok\n" + folder_ + ": ok\n");
}

TEST_F(DictcheckTest, TimeoutReplacesTheSettingsForThisRun) {
  testsupport::LoopbackSocket silent(
      testsupport::LoopbackSocket::kListening);  // accepts connections, never says hello
  UseRemotePort(silent.port());
  // 0.2 s becomes 200 ms for this run. Allowing only the remote type keeps the local server from
  // opening the dictionary after the timeout.
  ToolResult result = Dictcheck({"-t", "0.2", "--server-types", "remote", dictionary_});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("did not answer within 0.2 s (ReplyTimeout)"), std::string::npos)
      << result.err;
}

TEST_F(DictcheckTest, LoginComesFromATerminalStandardInputOrAFile) {
  ToolResult terminal =
      RunOnTerminal(DICTCHECK, {"--user", "alice", "--server-types", "local", dictionary_},
                    {{"Password for \"alice\": ", "alice-pw"}});
  EXPECT_EQ(terminal.status, 0) << terminal.out;

  // The password is waiting on standard input, but without --password-stdin the tool refuses to
  // read it from a pipe and stops before any connection.
  ToolResult not_asked = Dictcheck({"--user", "alice", dictionary_}, "alice-pw\n");
  EXPECT_EQ(not_asked.status, 3);
  EXPECT_NE(not_asked.err.find("--password-stdin"), std::string::npos) << not_asked.err;

  const std::string login = folder_ + "/Project1.ini";
  std::ofstream(login) << "[Connection]\nUsername = alice\nPassword = alice-pw\n";
  // This sets the mode to exactly 0600, whatever the umask left; with group access the password
  // would be ignored, as the second half of this test shows.
  fs::permissions(login, fs::perms::owner_read | fs::perms::owner_write);
  ToolResult file = Dictcheck({"--login-file", login, dictionary_});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, "ok\n");

  // A file that others can read gives no password, and the failed login says so.
  fs::permissions(login, fs::perms::group_read, fs::perm_options::add);
  ToolResult shared_file =
      Dictcheck({"--login-file", login, "--server-types", "local", dictionary_});
  EXPECT_EQ(shared_file.status, 1);
  EXPECT_EQ(shared_file.err.rfind("5009 AE_LOGIN_FAILED: login failed for user \"alice\"", 0), 0u)
      << shared_file.err;
  // The searched text starts with the "; " that main puts before the login file's problem and ends
  // with the newline, so the advice must close the error line.
  EXPECT_NE(shared_file.err.find("; the Password in " + login +
                                 " was ignored because group or others can access the file; "
                                 "make it private with: chmod 600 " +
                                 login + "\n"),
            std::string::npos)
      << shared_file.err;
  EXPECT_EQ(shared_file.err.find("alice-pw"), std::string::npos);
}

TEST_F(DictcheckTest, VersionAndHelp) {
  ToolResult version = Dictcheck({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "dictcheck (Project1) " PROJECT1_VERSION "\n");
  ToolResult help = Dictcheck({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--password-stdin"), std::string::npos);
  // It fits a terminal of 80 x 24.
  std::istringstream lines(help.out);
  size_t rows = 0;
  for (std::string line; std::getline(lines, line); ++rows) EXPECT_LE(line.size(), 80u) << line;
  // Rows are counted by the loop above, one for each line of help; a new option or a longer text
  // can push the help past this limit.
  EXPECT_LE(rows, 24u) << help.out;
}

// A pg_isready habit never reads as success: each of its server options is refused as bad
// usage, saying where its value goes instead, with or without a value, even with no PATH.
TEST_F(DictcheckTest, PgIsreadyServerOptionsAreRefusedWithWhereTheirValueGoes) {
  // The refusal lists both spellings, as in "-p,--port", so the short name also matches when the
  // long one was given. The bare "-h" shows that the option is refused ahead of the complaint
  // about a missing PATH.
  const struct {
    std::vector<std::string> args;
    std::string named;
    std::string instead;
  } cases[] = {
      {{"-h", "127.0.0.1", "-p", "6262", dictionary_}, "-h", "\\\\HOST:PORT\\SHARE\\"},
      {{"-h"}, "-h", "\\\\HOST:PORT\\SHARE\\"},
      {{"--port=6262", dictionary_}, "-p", "[Remote] Port"},
      {{"-U", "alice", dictionary_}, "-U", "--user NAME"},
      {{"-d", "COMPANY", dictionary_}, "-d", "as the PATH"},
  };
  for (const auto& c : cases) {
    ToolResult result = Dictcheck(c.args);
    EXPECT_EQ(result.status, 3) << c.named;
    // An empty standard output also rules out that "-h" printed the help.
    EXPECT_EQ(result.out, "") << c.named;
    EXPECT_NE(result.err.find("does not take pg_isready's " + c.named), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.instead), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace tools
