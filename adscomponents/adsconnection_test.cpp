/*
 * Checks the connection component in two settings: against a fake engine that records what it is
 * sent and answers as told, and against the client engine loaded from its shared library. The fake
 * tests pin down what reaches the engine, the messages raised and the open or closed state left
 * behind. The others open a temporary dictionary, compare the component's message with the
 * engine's last error, and drive the loader through failures and a cancel. Since last errors are
 * kept per thread and the component connects on another one, those tests repeat the call on the
 * thread that reads the error.
 */
#include "adscomponents/adsconnection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adscomponents/ace_library.h"
#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "testsupport/fake_engine.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/scratch_folder.h"
#include "vcl/forms.h"

namespace {

using testsupport::FakeEngine;

// The path contains ".ADD", so a test that leaves it alone connects with the login. It is only a
// default: the dictionary test stores a path in its own folder before it connects.
const TAdsConnection::Description kSettings{
    .Name = "AdsConnection1",
    .ConnectPath = "D:\\DATA\\COMPANY.ADD",
    .AdsServerTypes = {stADS_REMOTE, stADS_LOCAL},
    .LoginPrompt = false,
    .StoreConnected = false,
};

// The message of the EAdsDatabaseError that f raises, or "" if it raises none.
template <class F>
std::string Raised(F f) {
  // Only EAdsDatabaseError is caught; another exception leaves Raised and fails the test.
  try {
    f();
  } catch (const EAdsDatabaseError& error) {
    return error.Message;
  }
  return "";
}

// The framework builds a new fixture for each test, so the fake's records start empty and its
// first handle is 41 every time.
class AdsConnectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Application->Initialize(); }

  AdsConnectionTest() : connection(nullptr, kSettings, fake.Engine()) {
    connection.SetUsername("adsuser");
    connection.SetPassword("secret");
  }

  // The order matters: connection's destructor may call Disconnect on the fake, so the fake is
  // declared first and destroyed last.
  FakeEngine fake;
  TAdsConnection connection;
};

TEST_F(AdsConnectionTest, CredentialsGoOnlyToPathsWhoseUpperCaseContainsDotAdd) {
  // ".address" counts because it begins with ".add", while ".AD" is one letter short. The padded
  // path shows that spaces are neither trimmed before the search nor lost on the way to the
  // engine.
  const std::pair<String, bool> cases[] = {
      {"D:\\DATA\\COMPANY.ADD", true},     {"d:\\data\\company.add", true},
      {"/srv/my.address/tables", true},  // in a folder name, anywhere
      {"  D:\\DATA\\COMPANY.ADD  ", true}, {"D:\\DATA\\TABLES", false},
      {"D:\\DATA\\COMPANY.AD", false},
  };
  for (const auto& [path, dictionary] : cases) {
    connection.SetConnectPath(path);
    connection.SetIsConnected(true);
    ASSERT_TRUE(connection.IsConnected()) << path;
    const FakeEngine::Connect& call = fake.connects.back();
    EXPECT_EQ(call.path, path);
    EXPECT_EQ(connection.ConnectPath(), path);
    EXPECT_EQ(call.types, ADS_REMOTE_SERVER | ADS_LOCAL_SERVER);
    EXPECT_EQ(call.user, dictionary ? "adsuser" : "") << path;
    EXPECT_EQ(call.password, dictionary ? "secret" : "") << path;
    // Closing is needed before the next round, as SetConnectPath raises while the connection is
    // open.
    connection.SetIsConnected(false);
  }
}

TEST_F(AdsConnectionTest, OpenAndCloseTwiceCallTheEngineOnce) {
  connection.SetIsConnected(false);
  EXPECT_TRUE(fake.disconnects.empty());
  connection.SetIsConnected(true);
  connection.SetIsConnected(true);
  EXPECT_EQ(fake.connects.size(), 1u);
  connection.SetIsConnected(false);
  connection.SetIsConnected(false);
  // Handle 41 appears once: the close before the first open and the second close both return
  // before they reach the engine.
  EXPECT_EQ(fake.disconnects, std::vector<ADSHANDLE>{41});
}

TEST_F(AdsConnectionTest, EmptyPathIsRefusedWithoutCallingTheEngine) {
  connection.SetConnectPath("");
  EXPECT_EQ(Raised([&] { connection.SetIsConnected(true); }),
            "Must specify connection string before getting a server connection.");
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_TRUE(fake.connects.empty());
}

TEST_F(AdsConnectionTest, NulCharacterIsRefusedWithoutCallingTheEngine) {
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal; a plain C string would end at the NUL and hide
  // it. Bytes are counted from 1: "D:\LANTERN\COMPANY" has 18 characters, so its NUL is byte 19.
  // The second path is no dictionary and is refused all the same, while the login rows need ".ADD"
  // for their login to be checked.
  const struct {
    String path, user, password, message;
  } cases[] = {
      {"D:\\LANTERN\\COMPANY\0\\X.ADD"s, "adsuser", "secret",
       "The path holds a NUL character (byte 19), which the client engine cannot take; remove it "
       "from the path."},
      {"D:\\COMPANY\0"s, "adsuser", "secret",
       "The path holds a NUL character (byte 11), which the client engine cannot take; remove it "
       "from the path."},
      {"D:\\X.ADD", "ads\0user"s, "secret",
       "The user name holds a NUL character (byte 4), which the client engine cannot take; "
       "correct the user name in the settings."},
      {"D:\\X.ADD", "adsuser", "sec\0ret"s,
       "The password holds a NUL character (byte 4), which the client engine cannot take; "
       "correct the password in the settings."},
  };
  for (const auto& c : cases) {
    connection.SetConnectPath(c.path);
    connection.SetUsername(c.user);
    connection.SetPassword(c.password);
    EXPECT_EQ(Raised([&] { connection.SetIsConnected(true); }), c.message);
    EXPECT_FALSE(connection.IsConnected());
    // SetConnectPath stores the text as given, NUL included; the refusal comes only on connecting.
    EXPECT_EQ(connection.ConnectPath(), c.path);
  }
  EXPECT_TRUE(fake.connects.empty());
  // A folder path is opened without a login, so the login's NUL does not matter there.
  connection.SetConnectPath("D:\\DATA");
  connection.SetIsConnected(true);
  EXPECT_EQ(fake.connects.size(), 1u);
}

TEST_F(AdsConnectionTest, LoginNoteEndsTheMessageOfAFailedLoginOnly) {
  connection.SetLoginNote("the Password in /x/Project1.ini was ignored");
  fake.error_text = "login failed";
  // The note depends on the code that GetLastError reports, so the same engine text gets it for a
  // failed login and not for a missing path.
  const std::pair<UNSIGNED32, String> cases[] = {
      {AE_LOGIN_FAILED, "login failed; the Password in /x/Project1.ini was ignored"},
      {AE_NOT_FOUND, "login failed"},
  };
  for (const auto& [result, message] : cases) {
    // A failed connect leaves the component closed, so the next round can try again without
    // closing first.
    fake.connect_result = result;
    EXPECT_EQ(Raised([&] { connection.SetIsConnected(true); }), message);
  }
}

TEST_F(AdsConnectionTest, EngineFailureRaisesItsTextUnchangedAndStaysClosed) {
  fake.connect_result = AE_LOGIN_FAILED;
  // The long text, the multi-byte letters and the trailing space would show any cutting,
  // re-encoding or trimming. No login note is set, so even a failed login adds nothing.
  fake.error_text = std::string(10000, 'e') + " ünïcode, \"quotes\" and a trailing space ";
  EXPECT_EQ(Raised([&] { connection.SetIsConnected(true); }), fake.error_text);
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.ConnectPath(), kSettings.ConnectPath);
  EXPECT_TRUE(fake.disconnects.empty());
}

TEST_F(AdsConnectionTest, PathCannotChangeWhileConnected) {
  connection.SetIsConnected(true);
  EXPECT_EQ(Raised([&] { connection.SetConnectPath("D:\\OTHER.ADD"); }),
            "The TAdsConnection.ConnectPath may not be changed when IsConnected is TRUE");
  // The refusal comes before the new text is stored, so the old path survives.
  EXPECT_EQ(connection.ConnectPath(), kSettings.ConnectPath);
  EXPECT_TRUE(connection.IsConnected());
}

TEST_F(AdsConnectionTest, RefusedDisconnectRaisesAndStaysConnected) {
  connection.SetIsConnected(true);
  fake.disconnect_result = AE_INVALID_HANDLE;
  fake.error_text = "handle 41 is not open";
  EXPECT_EQ(Raised([&] { connection.SetIsConnected(false); }), "handle 41 is not open");
  EXPECT_TRUE(connection.IsConnected());
  fake.disconnect_result = AE_SUCCESS;
  connection.SetIsConnected(false);
  // The refused close keeps the handle as well as the open state, so the second attempt closes the
  // same 41.
  EXPECT_EQ(fake.disconnects, (std::vector<ADSHANDLE>{41, 41}));
}

TEST_F(AdsConnectionTest, HourglassDuringConnectThenThePreviousCursor) {
  for (TCursor previous : {crDefault, crHourGlass}) {
    for (UNSIGNED32 result : {AE_SUCCESS, AE_NOT_FOUND}) {
      Screen->SetCursor(previous);
      fake.connect_result = result;
      // The message does not matter here; Raised only keeps the failing rounds from ending the
      // test.
      Raised([&] { connection.SetIsConnected(true); });
      EXPECT_EQ(fake.connects.back().cursor, crHourGlass);
      EXPECT_TRUE(fake.connects.back().qt_wait_cursor);
      // The cursor comes back on failure too, because the hourglass object is destroyed as the
      // exception leaves Connect.
      EXPECT_EQ(Screen->Cursor(), previous) << "result " << result;
      // Qt's override cursor must match as well: none left over after crDefault, and still one
      // when the hourglass was there before.
      EXPECT_EQ(QApplication::overrideCursor() != nullptr, previous == crHourGlass);
      connection.SetIsConnected(false);
    }
  }
  // Screen is shared by the whole program, so later tests would inherit the last cursor set.
  Screen->SetCursor(crDefault);
}

TEST_F(AdsConnectionTest, DestroyingTheOwnerClosesTheConnection) {
  auto* owner = new TComponent(nullptr);
  auto* owned = new TAdsConnection(owner, kSettings, fake.Engine());
  owned->SetIsConnected(true);
  delete owner;
  // The fixture's own connection was never opened, so 41 belongs to the owned one.
  EXPECT_EQ(fake.disconnects, std::vector<ADSHANDLE>{41});

  // A refusal while being destroyed is ignored.
  fake.disconnect_result = AE_INVALID_HANDLE;
  auto* refused = new TAdsConnection(nullptr, kSettings, fake.Engine());
  refused->SetIsConnected(true);
  delete refused;
  // The refused close is recorded too: the destructor makes the call and drops its result.
  EXPECT_EQ(fake.disconnects, (std::vector<ADSHANDLE>{41, 42}));
}

// The real engine, on a real dictionary in a temporary folder.
class RealEngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Application->Initialize(); }

  void SetUp() override {
    std::filesystem::create_directories(dir / "tables");
    dictionary::Dictionary::Create(dir / "company.add");
    dictionary::Dictionary::OpenForUpdate(dir / "company.add").AddUser("adsuser", "secret");
    // The remote attempt that comes first is refused at once, whatever else runs here.
    std::ofstream(dir / "ace.ini")
        << "[Remote]\nPort = " << refusing.port() << "\nConnectTimeout = 1\n";
    ::setenv("ACE_SETTINGS", (dir / "ace.ini").c_str(), 1);
  }
  // The environment belongs to the process, so the setting would otherwise point later tests at a
  // folder of this one.
  void TearDown() override { ::unsetenv("ACE_SETTINGS"); }

  const testsupport::LoopbackSocket refusing;
  const testsupport::ScratchFolder scratch{"adsconnection_test"};
  // Initialised from scratch, so it must stay declared after it.
  const std::filesystem::path dir = scratch.path();
};

TEST_F(RealEngineTest, OpensADictionaryAndReportsTheEnginesOwnText) {
  // With no engine given, the component takes AceClientEngine, which loads the library on the
  // first connect.
  TAdsConnection connection(nullptr, kSettings);
  connection.SetUsername("adsuser");
  connection.SetPassword("secret");
  // The first path needs the login; the second is a folder, for which the component sends an empty
  // one.
  for (const std::filesystem::path& path : {dir / "company.add", dir / "tables"}) {
    connection.SetConnectPath(path);
    connection.SetIsConnected(true);
    EXPECT_TRUE(connection.IsConnected()) << path;
    connection.SetIsConnected(false);
  }

  connection.SetConnectPath(dir / "company.add");
  connection.SetPassword("Tr0ub4dor");
  const std::string message = Raised([&] { connection.SetIsConnected(true); });
  EXPECT_FALSE(connection.IsConnected());
  // The component connects on a thread of its own: the same connect, made here through the engine
  // it loaded, gives the text.
  AceLibrary& engine = AceLibrary::Client();
  ADSHANDLE handle = 0;
  engine.Connect60((dir / "company.add").c_str(), ADS_REMOTE_SERVER | ADS_LOCAL_SERVER, "adsuser",
                   "Tr0ub4dor", 0, &handle);
  UNSIGNED32 code = 0;
  char text[ADS_MAX_ERROR_LEN];
  // Goes in as the size of the buffer and comes back as the length of the text.
  UNSIGNED16 length = sizeof text;
  engine.GetLastError(&code, text, &length);
  EXPECT_EQ(code, static_cast<UNSIGNED32>(AE_LOGIN_FAILED));
  EXPECT_EQ(message, std::string(text, length));
  EXPECT_EQ(message.find("Tr0ub4dor"), std::string::npos);
}

// The loader pointed at libraries that are not the engine: the connect fails through the usual
// path with the loader's reason, and never crashes.
TEST_F(RealEngineTest, AnEngineThatCannotBeLoadedFailsTheConnectWithTheLoadersReason) {
  // The two rows fail at different steps: the first library cannot be opened, the second opens but
  // lacks the first entry point looked up.
  const struct {
    std::string library, reason;
  } cases[] = {
      {"libace-absent.so.1",
       "libace-absent.so.1: cannot open shared object file: No such file or directory"},
      {"libm.so.6", "libm.so.6: undefined symbol: AdsConnect60"},  // a library, not the engine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    // Declared before the connection, whose engine calls are bound to this object and must not
    // outlive it.
    AceLibrary library(c.library);
    TAdsConnection connection(nullptr, {.ConnectPath = "/srv/data/company.add"}, library.Engine());
    const std::string message = Raised([&] { connection.SetIsConnected(true); });
    EXPECT_FALSE(connection.IsConnected());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(message.rfind("The client engine " + c.library + " could not be loaded: ", 0), 0u)
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("; install the libace1 package of this program's version"))
        << message;

    // The same failure on this thread, with its number: each call tries the load again.
    ADSHANDLE handle = 0;
    EXPECT_EQ(library.Connect60("/srv/data/company.add", ADS_LOCAL_SERVER, "", "", 0, &handle),
              static_cast<UNSIGNED32>(AE_INTERNAL_ERROR));
    UNSIGNED32 code = 0;
    char text[ADS_MAX_ERROR_LEN];
    UNSIGNED16 length = sizeof text;
    // The call itself succeeds; the failure's number arrives through code.
    EXPECT_EQ(library.GetLastError(&code, text, &length), static_cast<UNSIGNED32>(AE_SUCCESS));
    EXPECT_EQ(code, static_cast<UNSIGNED32>(AE_INTERNAL_ERROR));
    EXPECT_EQ(std::string(text, length), message);
  }
}

TEST_F(RealEngineTest, ACancelWhileTheEngineLoadsCancelsTheConnectThatWaitsForIt) {
  // One pipe tells the test that loading has begun; the other holds the load until the test has
  // cancelled.
  base::PipeEnds loading = base::MakePipe(), release = base::MakePipe();
  ::setenv("HELD_ENGINE_LOADING", std::to_string(loading.write.get()).c_str(), 1);
  ::setenv("HELD_ENGINE_RELEASE", std::to_string(release.read.get()).c_str(), 1);
  AceLibrary library(HELD_ENGINE);
  UNSIGNED32 result = AE_SUCCESS;
  std::string text;
  // The error is read inside this thread because the loader keeps it per thread; the test's own
  // thread would find none.
  std::thread connect([&] {
    ADSHANDLE handle = 0;
    result = library.Connect60("/srv/data/company.add", ADS_LOCAL_SERVER, "", "", 0, &handle);
    text = std::string(ADS_MAX_ERROR_LEN, '\0');
    UNSIGNED32 code = 0;
    UNSIGNED16 length = ADS_MAX_ERROR_LEN;
    library.GetLastError(&code, text.data(), &length);
    text.resize(length);
    // Wakes the test should the library not have loaded at all; else a byte that is not read.
    EXPECT_EQ(::write(loading.write.get(), "", 1), 1);
  });
  char byte = 0;
  // Connect60 reads the cancel count before it starts to load, so once this byte arrives the
  // cancel below is sure to be seen as new: 0 before the load, 1 after.
  EXPECT_EQ(::read(loading.read.get(), &byte, 1), 1);  // the library is loading
  // Nothing is loaded yet, so this only raises the count. It takes no lock, or it would wait for
  // the very load that the test is holding.
  library.CancelConnects();
  // Must follow the cancel; released earlier, the load could finish and the connect reach the
  // library with the count unchanged.
  EXPECT_EQ(::write(release.write.get(), &byte, 1), 1);
  // result and text are written by the other thread, so they may be read only after this.
  connect.join();
  ::unsetenv("HELD_ENGINE_LOADING");
  ::unsetenv("HELD_ENGINE_RELEASE");
  EXPECT_EQ(result, static_cast<UNSIGNED32>(AE_CANCELLED));
  EXPECT_EQ(text, "the check was cancelled while the client engine " + std::string(HELD_ENGINE) +
                      " was loading; start it again to get the answer");
}

}  // namespace
