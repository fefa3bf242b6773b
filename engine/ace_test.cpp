// The engine through its C API, as TAdsConnection and every other caller sees it: real
// dictionaries and folders in a temporary folder, a real ace.ini named by $ACE_SETTINGS.
#include "engine/ace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "testsupport/files.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

// Drives the engine's connect, disconnect and last-error calls and checks the numbers, handles and
// texts they leave behind. The suite set-up builds one folder tree, a dictionary with one user and
// a settings file, which the tests share, so a test that adds entries or changes the process's
// environment or current folder puts things back. Most tests go through Check, which makes one
// connect, reads the thread's last error through LastError and closes what it opened.
// CheckUnprivileged wraps Check for cases where root would see no refusal.
constexpr char kUser[] = "adssys";
constexpr char kPassword[] = "Bramble-Secret-7";
constexpr char kWrongPassword[] = "Wrong-Secret-9";
constexpr UNSIGNED16 kRemoteAndLocal = ADS_REMOTE_SERVER | ADS_LOCAL_SERVER;

// One connect's result, copied out of the engine's per-thread state so that it outlives the next
// call, which overwrites that state.
struct Outcome {
  UNSIGNED32 code;
  std::string text;
};

// Reads the calling thread's last error. The length goes in as the buffer's size and comes back as
// the text's length without the NUL, so the string is built from exactly that many bytes. A text
// of 4096 bytes or more arrives cut; a test that needs its end must call AdsGetLastErrorText.
Outcome LastError() {
  UNSIGNED32 code = 0;
  char buffer[ADS_MAX_ERROR_LEN];
  UNSIGNED16 length = sizeof buffer;
  EXPECT_EQ(AdsGetLastError(&code, buffer, &length), static_cast<UNSIGNED32>(AE_SUCCESS));
  return {code, std::string(buffer, length)};
}

// Connects and, on success, disconnects again; returns what AdsConnect60 and AdsGetLastError
// said.
Outcome Check(const std::string& path, UNSIGNED16 types = kRemoteAndLocal, const char* user = kUser,
              const char* password = kPassword) {
  ADSHANDLE handle = 0;
  UNSIGNED32 code = AdsConnect60(path.c_str(), types, user, password, 0, &handle);
  // This must come before AdsDisconnect below, which replaces the thread's last error with its own
  // result.
  Outcome outcome = LastError();
  EXPECT_EQ(outcome.code, code);
  if (code == AE_SUCCESS) {
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(AdsDisconnect(handle), static_cast<UNSIGNED32>(AE_SUCCESS));
  } else {
    // A failed connect must leave 0 in the handle, so that a caller can tell by the handle alone
    // that there is nothing to close.
    EXPECT_EQ(handle, 0u);
  }
  return outcome;
}

// The shared state is static because SetUpTestSuite runs once, before the first test, with no test
// object yet. Plain pointers let it be built at that moment and freed in TearDownTestSuite rather
// than at program start and exit.
class AceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testsupport::ScratchFolder("ace_test");
    top_ = new fs::path(scratch_->path());
    // Others get read and search rights because CheckUnprivileged may run its connect as another
    // user. Without them that user would be stopped at this folder, not at the locked entry a case
    // is about.
    fs::permissions(*top_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::path data = *top_ / "data";
    // Names on disk are in mixed or lower case while many tests ask in capitals:
    // D:\LANTERN\COMPANY\BRAMBLE.ADD has to find Lantern/Company/Bramble.ADD.
    fs::create_directories(data / "Lantern" / "Company");
    fs::create_directories(data / "my.address");
    fs::create_directories(data / "X.ADD");
    fs::create_directories(data / "Ünïcödé");
    std::ofstream(data / "plain.txt") << "not a folder";
    std::ofstream(data / "foreign.ADD") << "just some text, not SQLite";
    ASSERT_EQ(mkfifo((data / "fifo.ADD").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((data / "fifo").c_str(), 0600), 0);
    dictionary_ = new std::string((data / "Lantern" / "Company" / "Bramble.ADD").string());
    dictionary::Dictionary::Create(*dictionary_);
    // The opened dictionary is a temporary, so it is gone at the end of this statement, before any
    // test takes its snapshot or connects.
    dictionary::Dictionary::OpenForUpdate(*dictionary_).AddUser(kUser, kPassword);

    // A port that refuses connections, held for the whole suite.
    closed_ = new testsupport::LoopbackSocket;

    ini_ = new std::string((*top_ / "ace.ini").string());
    // The stream is a temporary too: its destruction flushes and closes the file before a connect
    // can read it. The remote port is the one closed_ holds, so a try of the remote type finds
    // nobody listening and the local type gets its turn.
    std::ofstream(*ini_) << "[Drives]\nD = " << data.string()
                         << "\n[Remote]\nPort = " << closed_->port() << "\nConnectTimeout = 0.5\n";
    setenv("ACE_SETTINGS", ini_->c_str(), 1);
  }

  static void TearDownTestSuite() {
    unsetenv("ACE_SETTINGS");
    delete closed_;
    delete top_;
    delete scratch_;
    delete dictionary_;
    delete ini_;
  }

  static std::string Data() { return (*top_ / "data").string(); }

  static testsupport::ScratchFolder* scratch_;
  static fs::path* top_;
  static std::string* dictionary_;
  static std::string* ini_;
  static testsupport::LoopbackSocket* closed_;
};

testsupport::ScratchFolder* AceTest::scratch_;
fs::path* AceTest::top_;
std::string* AceTest::dictionary_;
std::string* AceTest::ini_;
testsupport::LoopbackSocket* AceTest::closed_;

// What the local server does as dictserver does is in the table over both servers
// (dictserver/both_servers_test.cpp); here what the engine and its local server alone decide.
TEST_F(AceTest, OutcomeTable) {
  // One row of the table: the arguments of a connect, the number it must return and pieces of the
  // text. Pieces are searched for one by one, so their order and the wording between them are
  // free.
  struct Case {
    std::string path;
    UNSIGNED16 types;
    const char* user;
    const char* password;
    UNSIGNED32 code;
    std::vector<std::string> fragments;  // each must be in the text
  };
  const std::string data = Data();
  // Two rows are easy to misread. In D:\Lantern\..\..\..\my.address the first ".." returns to the
  // drive's folder and the other two stay there, so the path still ends at my.address and cannot
  // climb out of the mapped folder. The path with a leading space is not trimmed: it does not
  // count as drive D, is not found, and is quoted with its space so that the user can see the
  // cause.
  const Case cases[] = {
      // Dictionaries: through the drive map, each component matched ignoring case.
      {"D:\\LANTERN\\COMPANY\\BRAMBLE.ADD", kRemoteAndLocal, kUser, kPassword, AE_SUCCESS, {}},
      {*dictionary_, ADS_LOCAL_SERVER, kUser, kPassword, AE_SUCCESS, {}},

      // Folders of free tables: user and password ignored.
      {"D:\\MY.ADDRESS", kRemoteAndLocal, nullptr, nullptr, AE_SUCCESS, {}},
      {data + "/Ünïcödé/", ADS_LOCAL_SERVER, nullptr, nullptr, AE_SUCCESS, {}},
      {"D:\\Lantern\\..\\..\\..\\my.address", ADS_LOCAL_SERVER, nullptr, nullptr, AE_SUCCESS, {}},
      {" D:\\my.address",
       ADS_LOCAL_SERVER,
       nullptr,
       nullptr,
       AE_NOT_FOUND,
       {"\" D:\\my.address\""}},

      // Where the path goes.
      {"Q:\\DATA\\X.ADD",
       ADS_LOCAL_SERVER,
       kUser,
       kPassword,
       AE_DRIVE_NOT_MAPPED,
       {"drive Q:", "\"Q = /srv/data/q\"", "[Drives] of \"" + *ini_ + "\""}},
      {"\\\\server\\share\\X.ADD",
       ADS_LOCAL_SERVER,
       kUser,
       kPassword,
       AE_UNC_NEEDS_REMOTE,
       {"\"\\\\server\\share\\X.ADD\"", "remote server type", "dictserver"}},

      // Server types.
      {"D:\\my.address",
       ADS_AIS_SERVER,
       nullptr,
       nullptr,
       AE_TYPE_UNAVAILABLE,
       {"the Internet server type is not available in this engine"}},
      {"D:\\my.address", 0, nullptr, nullptr, AE_INVALID_ARGUMENT, {"server type"}},
      {"D:\\my.address",
       0x10 | ADS_LOCAL_SERVER,
       nullptr,
       nullptr,
       AE_INVALID_ARGUMENT,
       {"server type"}},
      {"D:\\my.address",
       ADS_REMOTE_SERVER,
       nullptr,
       nullptr,
       AE_NO_SERVER,
       {"no allowed server could be reached", "local server type is not allowed"}},
      // The remote server is tried first; when it does not answer, both reasons are given.
      {"D:\\plain.txt",
       kRemoteAndLocal,
       nullptr,
       nullptr,
       AE_NOT_A_FOLDER,
       {"is a file, not a folder", "; the remote server was tried first and did not answer: "}},
      {"\\\\127.0.0.1:" + std::to_string(closed_->port()) + "\\share\\X.ADD",
       kRemoteAndLocal,
       kUser,
       kPassword,
       AE_SERVER_UNREACHABLE,
       {"127.0.0.1:" + std::to_string(closed_->port()),
        "the local server cannot open a \\\\server path in its place"}},
      {"", ADS_LOCAL_SERVER, nullptr, nullptr, AE_INVALID_ARGUMENT, {"the path is empty"}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the expectations in the loop are shared by the
    // whole table.
    SCOPED_TRACE(c.path + " types " + std::to_string(c.types));
    Outcome outcome = Check(c.path, c.types, c.user, c.password);
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    for (const std::string& fragment : c.fragments) {
      EXPECT_NE(outcome.text.find(fragment), std::string::npos)
          << "missing: " << fragment << "\nin: " << outcome.text;
    }
    EXPECT_EQ(outcome.text.find(kPassword), std::string::npos) << outcome.text;
    EXPECT_EQ(outcome.text.find(kWrongPassword), std::string::npos) << outcome.text;
  }
}

// Checks as a user without any rights to the locked files: as this user, or, when the tests run
// as root (whom the permission bits do not stop), in a child process as "nobody".
Outcome CheckUnprivileged(const std::string& path) {
  if (geteuid() != 0) return Check(path, ADS_LOCAL_SERVER);
  // The pipe carries the child's result back, because memory the child changes after fork is not
  // seen by the parent.
  base::PipeEnds out = base::MakePipe();
  EXPECT_TRUE(out.read.valid());
  pid_t child = fork();
  if (child == 0) {
    out.read.reset();
    // The group has to go first: once setuid has given up root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    Outcome outcome = Check(path, ADS_LOCAL_SERVER);
    // The number, one space, then the text, as in "5010 permission denied ...". The parent splits
    // at the first space, so spaces in the text do no harm.
    std::string message = std::to_string(outcome.code) + " " + outcome.text;
    // _exit ends the child without running exit handlers or flushing output buffers inherited from
    // the parent, so the test program's own ending happens once, in the parent.
    _exit(write(out.write.get(), message.data(), message.size()) < 0 ? 1 : 0);
  }
  // The parent must drop its copy of the write end. While any copy is open, read waits for more
  // data instead of reporting the end, and the loop below would hang.
  out.write.reset();
  std::string message;
  char buffer[512];
  // Reading to the end comes before waitpid: a child blocked on a full pipe could not exit while
  // the parent only waited for it.
  for (ssize_t n; (n = read(out.read.get(), buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  out.read.reset();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t space = message.find(' ');
  // No space means that the child wrote no result, for example because it could not change its
  // user. The internal error number then fails the caller's comparison instead of letting stoul
  // throw on an empty string.
  if (space == std::string::npos) return {AE_INTERNAL_ERROR, message};
  return {static_cast<UNSIGNED32>(std::stoul(message.substr(0, space))), message.substr(space + 1)};
}

TEST_F(AceTest, PermissionDenied) {
  const fs::path data = Data();
  fs::copy_file(*dictionary_, data / "locked.ADD");
  fs::create_directory(data / "locked");
  fs::permissions(data / "locked.ADD", fs::perms::none);
  fs::permissions(data / "locked", fs::perms::none);
  struct Case {
    std::string path;
    std::string fragment;
  };
  // Three different refusals: a file that cannot be read, a folder that cannot be opened, and a
  // folder that cannot be passed through on the way to a file. The text must quote the path as the
  // caller typed it, so the first fragment has locked.add although the file is locked.ADD.
  const Case cases[] = {
      {"D:\\locked.add", "permission denied reading data dictionary \"D:\\locked.add\""},
      {"D:\\locked", "permission denied opening folder \"D:\\locked\""},
      {"D:\\locked\\X.ADD", "permission denied reaching data dictionary \"D:\\locked\\X.ADD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome outcome = CheckUnprivileged(c.path);
    EXPECT_EQ(outcome.code, static_cast<UNSIGNED32>(AE_PERMISSION_DENIED)) << outcome.text;
    EXPECT_NE(outcome.text.find(c.fragment), std::string::npos) << outcome.text;
  }
  // The data folder serves the whole suite, so the locked entries are taken away again.
  fs::permissions(data / "locked", fs::perms::owner_all);
  fs::remove(data / "locked");
  fs::remove(data / "locked.ADD");
}

TEST_F(AceTest, RelativePathsResolveAgainstTheCurrentFolder) {
  fs::path saved = fs::current_path();
  // The current folder belongs to the whole process, so it is put back as soon as the last connect
  // is done, before the text is examined.
  fs::current_path(*top_ / "data" / "Lantern");
  EXPECT_EQ(Check("Company\\BRAMBLE.ADD", ADS_LOCAL_SERVER).code,
            static_cast<UNSIGNED32>(AE_SUCCESS));
  EXPECT_EQ(Check("..\\my.address", ADS_LOCAL_SERVER).code, static_cast<UNSIGNED32>(AE_SUCCESS));
  Outcome missing = Check("nope", ADS_LOCAL_SERVER);
  fs::current_path(saved);
  EXPECT_EQ(missing.code, static_cast<UNSIGNED32>(AE_NOT_FOUND));
  // For a relative path the text must give both forms, the one typed and the full one it was
  // resolved to, since the typed one alone does not say where the engine looked.
  EXPECT_NE(missing.text.find("\"nope\" (" + Data() + "/Lantern/nope)"), std::string::npos)
      << missing.text;
}

TEST_F(AceTest, ChecksLeaveTheDictionaryUntouched) {
  // Content, modification time to the nanosecond and mode together catch a rewrite that leaves the
  // same bytes. The access time is left out, as merely reading the file may change it.
  auto snapshot = [&] {
    struct stat st {};
    EXPECT_EQ(stat(dictionary_->c_str(), &st), 0);
    return std::make_tuple(testsupport::ReadFile(*dictionary_), st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec, st.st_mode);
  };
  auto before = snapshot();
  auto entries = [&] {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(fs::path(*dictionary_).parent_path())) {
      names.push_back(entry.path());
    }
    return names;
  };
  auto entries_before = entries();
  Check("D:\\Lantern\\Company\\Bramble.ADD", ADS_LOCAL_SERVER);
  // The refused login is run as well, because it takes another way out of the engine than the
  // successful one.
  Check("D:\\Lantern\\Company\\Bramble.ADD", ADS_LOCAL_SERVER, kUser, kWrongPassword);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(entries(), entries_before);  // no journal or lock file left beside it
}

TEST_F(AceTest, HugeBadAndMissingArguments) {
  // 64 KiB in one name, and 64 KiB of folders: a clear failure, not a crash.
  std::string deep = "D:";
  while (deep.size() < 65536) deep += "\\folder";
  // The second path holds 9,362 folders: 2 bytes for "D:" and 7 for each "\folder" make 65,536.
  for (const std::string& path : {"D:\\" + std::string(65536, 'a') + ".ADD", deep}) {
    Outcome outcome = Check(path, ADS_LOCAL_SERVER);
    EXPECT_EQ(outcome.code, static_cast<UNSIGNED32>(AE_NOT_FOUND)) << outcome.text.substr(0, 200);
    // The whole text, past any buffer, still says what to do.
    const std::string whole = AdsGetLastErrorText();
    // The advice stands at the end of the text, just the part that a cut copy loses, so this looks
    // at the whole text. A failed Check makes no later engine call that would replace it.
    EXPECT_TRUE(whole.ends_with("; check the path") ||
                whole.ends_with("; check the path and the drive mapping"))
        << whole.substr(0, 200);
  }

  // Starts at a value other than 0, so that the check below proves that the refused call itself
  // cleared it.
  ADSHANDLE handle = 7;
  EXPECT_EQ(AdsConnect60(nullptr, ADS_LOCAL_SERVER, nullptr, nullptr, 0, &handle),
            static_cast<UNSIGNED32>(AE_INVALID_ARGUMENT));
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(AdsConnect60("D:\\my.address", ADS_LOCAL_SERVER, nullptr, nullptr, 0, nullptr),
            static_cast<UNSIGNED32>(AE_INVALID_ARGUMENT));
  EXPECT_EQ(AdsConnect60("D:\\my.address", ADS_LOCAL_SERVER, nullptr, nullptr, 1, &handle),
            static_cast<UNSIGNED32>(AE_INVALID_ARGUMENT));
  EXPECT_NE(LastError().text.find("ulOptions"), std::string::npos);
}

TEST_F(AceTest, HandlesAreFreedOnceAndNotReusedSoon) {
  ADSHANDLE first = 0;
  ADSHANDLE second = 0;
  ASSERT_EQ(AdsConnect60("D:\\my.address", ADS_LOCAL_SERVER, nullptr, nullptr, 0, &first),
            static_cast<UNSIGNED32>(AE_SUCCESS));
  ASSERT_EQ(AdsDisconnect(first), static_cast<UNSIGNED32>(AE_SUCCESS));
  ASSERT_EQ(AdsConnect60("D:\\my.address", ADS_LOCAL_SERVER, nullptr, nullptr, 0, &second),
            static_cast<UNSIGNED32>(AE_SUCCESS));
  // If a number came back at once, a late second close of the first connection would shut the
  // second one. The next close tries just that while second is still open.
  EXPECT_NE(second, first);
  EXPECT_EQ(AdsDisconnect(first), static_cast<UNSIGNED32>(AE_INVALID_HANDLE));
  EXPECT_NE(LastError().text.find("handle " + std::to_string(first) + " is not open"),
            std::string::npos);
  EXPECT_EQ(AdsDisconnect(0), static_cast<UNSIGNED32>(AE_INVALID_HANDLE));
  EXPECT_EQ(AdsDisconnect(second), static_cast<UNSIGNED32>(AE_SUCCESS));
  // A successful close also wipes the error that the two refused ones left.
  EXPECT_EQ(LastError().code, static_cast<UNSIGNED32>(AE_SUCCESS));
}

TEST_F(AceTest, LastErrorIsPerThreadAndCutToFit) {
  Check("D:\\Ünïcödé\\nöpe", ADS_LOCAL_SERVER);
  const std::string full = LastError().text;
  // Every buffer size from nothing to more than enough: always NUL-terminated, a prefix of the
  // text, and never a split UTF-8 character.
  const auto last = static_cast<UNSIGNED16>(full.size() + 2);
  // The sizes run to two past the text's length, so they include the exact fit, length plus 1 for
  // the NUL, and one size with a byte to spare.
  for (UNSIGNED16 size = 0; size <= last; ++size) {
    // One byte more than the engine is told of. It must keep its '#', which shows a write past the
    // end; at size 0 it is the only byte, so nothing may be written, not even a NUL.
    std::vector<char> buffer(size + 1, '#');
    UNSIGNED32 code = 0;
    UNSIGNED16 length = size;
    ASSERT_EQ(AdsGetLastError(&code, buffer.data(), &length), static_cast<UNSIGNED32>(AE_SUCCESS));
    EXPECT_EQ(code, static_cast<UNSIGNED32>(AE_NOT_FOUND));
    EXPECT_EQ(buffer[size], '#') << "wrote past the buffer";
    if (size == 0) {
      EXPECT_EQ(length, 0);
      continue;
    }
    EXPECT_LT(length, size);
    EXPECT_EQ(buffer[length], '\0');
    EXPECT_EQ(full.compare(0, length, buffer.data(), length), 0);
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80. The "ö" in
    // the path is C3 B6: a cut between the two would leave B6 as the next byte, B6 & C0 is 80, and
    // the check fails. A cut before C3 passes.
    EXPECT_TRUE(length == full.size() || (static_cast<unsigned char>(full[length]) & 0xC0) != 0x80)
        << "cut inside a character at " << length;
  }
  UNSIGNED32 code = 0;
  UNSIGNED16 length = 4;
  EXPECT_EQ(AdsGetLastError(nullptr, nullptr, &length),
            static_cast<UNSIGNED32>(AE_INVALID_ARGUMENT));
  EXPECT_EQ(AdsGetLastError(&code, nullptr, &length), static_cast<UNSIGNED32>(AE_INVALID_ARGUMENT));

  // A new thread starts with no error of its own, although this one has just failed. The line
  // after shows that neither that thread nor the two refused calls above disturbed this thread's
  // error.
  std::thread([] { EXPECT_EQ(LastError().code, static_cast<UNSIGNED32>(AE_SUCCESS)); }).join();
  EXPECT_EQ(LastError().code, static_cast<UNSIGNED32>(AE_NOT_FOUND));
}

TEST_F(AceTest, BadSettingsFailEveryConnect) {
  std::string missing = (*top_ / "missing.ini").string();
  // The variable takes effect without a restart because each connect reads the settings afresh. It
  // is set back before the expectations, so that later tests find the good file again.
  setenv("ACE_SETTINGS", missing.c_str(), 1);
  Outcome outcome = Check("D:\\my.address", ADS_LOCAL_SERVER);
  setenv("ACE_SETTINGS", ini_->c_str(), 1);
  // A missing file is an error, not a reason to fall back on defaults, even for a connect that
  // allows the local type only.
  EXPECT_EQ(outcome.code, static_cast<UNSIGNED32>(AE_SETTINGS_ERROR));
  EXPECT_NE(outcome.text.find(missing), std::string::npos) << outcome.text;
}

}  // namespace
