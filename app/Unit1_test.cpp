// Project1's window, driven as a user would: real widgets on Qt's offscreen platform, the real
// button pressed with the mouse, the real message box read and dismissed.
#include "app/Unit1.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "adscomponents/ace_library.h"
#include "dictionary/dictionary.h"
#include "testsupport/fake_engine.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/message_boxes.h"
#include "testsupport/scratch_folder.h"
#include "testsupport/server_process.h"

namespace {

using testsupport::CollectMessageBoxes;
using testsupport::FakeEngine;
using testsupport::SeenMessageBox;

namespace fs = std::filesystem;

// The same path as MaskEdit1's Text in Unit1.cpp. The literal is typed again here, so a changed
// default there has to be changed here too.
const String kDefaultPath = "D:\\LANTERN\\COMPANY\\BRAMBLE\\BRAMBLE.ADD";
const String kSeparator = " AdsConnection1.ConnectPath ";

// The engine's error text for the check the window just made, made again on this thread (the
// component connects on a thread of its own, whose last error this thread cannot read), through
// the engine the window loaded.
String LastEngineError() {
  // Path and login are read back from the component, not from the field, so the repeated call gets
  // what the window's own check was given. Call this after the press, not before it.
  const TAdsConnection& connection = *Form1->AdsConnection1;
  const bool dictionary = connection.IsDictionaryConn();
  AceLibrary& engine = AceLibrary::Client();
  ADSHANDLE handle = 0;
  // Both server types are offered, matching the AdsServerTypes in the form's description. The
  // login goes along only for a dictionary. If this attempt succeeds there is no error to fetch,
  // so the handle is given back and the text stays empty.
  if (engine.Connect60(connection.ConnectPath().c_str(), ADS_REMOTE_SERVER | ADS_LOCAL_SERVER,
                       dictionary ? connection.Username().c_str() : "",
                       dictionary ? connection.Password().c_str() : "", 0, &handle) == AE_SUCCESS) {
    engine.Disconnect(handle);
    return "";
  }
  UNSIGNED32 code = 0;
  String text(65535, '\0');
  // The length goes in as the buffer's capacity and comes back as the length of the text, hence
  // the resize below. 65535 is the largest number 16 bits hold, so the cast loses nothing.
  UNSIGNED16 length = static_cast<UNSIGNED16>(text.size());
  engine.GetLastError(&code, text.data(), &length);
  text.resize(length);
  return text;
}

// Counts the paint events of the object it filters.
class PaintCounter : public QObject {
 public:
  // The counter is the caller's and must outlive this filter, which keeps only the pointer.
  explicit PaintCounter(int* paints) : paints_(paints) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++*paints_;
    // False passes the event on to the widget, so counting a paint does not suppress it.
    return false;
  }

 private:
  int* paints_;
};

// Gives each test a fresh folder, settings and window. The members at the end are built before
// SetUp and destroyed after TearDown, so the folder and the refusing port are there for as long as
// the window is.
class Unit1Test : public testing::Test {
 protected:
  // Runs once for each test suite, so it runs again for Unit1FakeEngineTest, which inherits it.
  static void SetUpTestSuite() { Application->Initialize(); }

  // A dictionary company.add with user adsuser, folders of free tables, the engine's and the
  // program's settings, and the window, shown.
  void SetUp() override {
    fs::create_directories(dir / "tables");
    fs::create_directories(dir / "my.address");
    dictionary::Dictionary::Create(dir / "company.add");
    dictionary::Dictionary::OpenForUpdate(dir / "company.add").AddUser("adsuser", "secret");
    // The remote attempt that comes first is refused at once, whatever else runs here.
    std::ofstream(dir / "ace.ini")
        << "[Remote]\nPort = " << refusing.port() << "\nConnectTimeout = 1\n";
    setenv("ACE_SETTINGS", (dir / "ace.ini").c_str(), 1);
    // Only the owner may access the file, otherwise ReadLogin would drop the password and the
    // dictionary checks would fail to log in.
    WriteSettings("[Connection]\nUsername = adsuser\nPassword = secret\n",
                  fs::perms::owner_read | fs::perms::owner_write);
    // The window comes last because its constructor calls LoadLogin, which reads PROJECT1_SETTINGS
    // at that moment. Settings written later do not reach this Form1.
    CreateWindow();
  }

  void TearDown() override {
    // Deleting null does nothing, so a test may destroy the window itself, provided it sets Form1
    // to null or creates a new window before it ends.
    delete Form1;
    Form1 = nullptr;
    unsetenv("ACE_SETTINGS");
    unsetenv("PROJECT1_SETTINGS");
  }

  // Replaces the whole file and points PROJECT1_SETTINGS at it. SettingsFile prefers that variable
  // to a file beside the executable or in the user's configuration folder, so settings on the
  // developer's machine do not leak into the tests.
  void WriteSettings(const std::string& text, fs::perms mode) {
    const fs::path file = dir / "Project1.ini";
    std::ofstream(file) << text;
    fs::permissions(file, mode);
    setenv("PROJECT1_SETTINGS", file.c_str(), 1);
  }

  void CreateWindow() {
    Application->CreateForm<TForm1>(Form1);
    Form1->Show();
    // Key presses and focus checks need an active window. A failed assertion here leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form1->Widget()));
  }

  // Presses BitBtn1 with the mouse; returns the text of the one message box that it opens.
  String Press() {
    const auto boxes =
        CollectMessageBoxes([] { QTest::mouseClick(Form1->BitBtn1->Widget(), Qt::LeftButton); });
    // The ASSERT macros cannot be used in a function that returns a value, so the count is only
    // expected, and the empty case is answered separately to keep boxes[0] in range.
    EXPECT_EQ(boxes.size(), 1u);
    return boxes.empty() ? "" : boxes[0].text.toStdString();
  }

  const testsupport::LoopbackSocket refusing;
  const testsupport::ScratchFolder scratch{"unit1_test"};
  // Must stay below scratch: members are initialised in the order of their declaration, and this
  // one reads scratch.
  const fs::path dir = scratch.path();
};

// The numbers repeat kForm1 in Unit1.cpp, so a change to the description has to be made here as
// well. Nothing is pressed first, so the connection is seen as the constructor left it: closed,
// with the login already set.
TEST_F(Unit1Test, WindowHoldsItsDescribedValues) {
  EXPECT_EQ(Application->MainForm(), Form1);
  // Components follow the order in which the constructor creates them, as each is given the form
  // as its owner.
  ASSERT_EQ(Form1->ComponentCount(), 3);
  EXPECT_EQ(Form1->Components(0), Form1->MaskEdit1);
  EXPECT_EQ(Form1->Components(1), Form1->BitBtn1);
  EXPECT_EQ(Form1->Components(2), Form1->AdsConnection1);

  QWidget* window = Form1->Widget();
  EXPECT_EQ(Form1->Caption(), "Form1");
  EXPECT_EQ(window->windowTitle(), "Form1");
  // Bounds describe the window with its frame. The next check proves that the frame takes up room,
  // as without one both rectangles would be equal and this line could not tell them apart.
  EXPECT_EQ(window->frameGeometry(), QRect(192, 117, 928, 480));
  EXPECT_NE(window->geometry(), window->frameGeometry()) << "offscreen windows have a frame";
  // The program's own icon, drawn from packaging/Project1.svg, not the platform's generic one.
  EXPECT_EQ(window->windowIcon().pixmap(64).size(), QSize(64, 64));
  const QPalette system = QApplication::palette();
  // clBtnFace stands for the system's button colour, so the window's background is compared with
  // the palette's Button role and not with its Window role.
  EXPECT_EQ(window->palette().color(QPalette::Window), system.color(QPalette::Button));
  EXPECT_EQ(window->palette().color(QPalette::WindowText), system.color(QPalette::WindowText));
  EXPECT_EQ(window->font().family(), "MS Sans Serif");
  // A negative font Height gives the character height in pixels, so -11 becomes 11. QFontInfo
  // reports the font really in use, which counts when the named family is not installed. The field
  // has no font of its own in the description and takes the form's.
  EXPECT_EQ(QFontInfo(window->font()).pixelSize(), 11);
  EXPECT_EQ(QFontInfo(Form1->MaskEdit1->Widget()->font()).pixelSize(), 11);

  EXPECT_EQ(Form1->MaskEdit1->Widget()->geometry(), QRect(72, 64, 745, 21));
  EXPECT_EQ(Form1->MaskEdit1->Text(), kDefaultPath);
  EXPECT_EQ(Form1->BitBtn1->Widget()->geometry(), QRect(368, 208, 75, 25));
  EXPECT_EQ(Form1->BitBtn1->Caption(), "BitBtn1");

  const TAdsConnection& connection = *Form1->AdsConnection1;
  EXPECT_FALSE(connection.IsConnected());
  // The description holds the path twice, once for the field and once for the connection. This
  // keeps the two in step.
  EXPECT_EQ(connection.ConnectPath(), Form1->MaskEdit1->Text());
  EXPECT_TRUE(connection.AdsServerTypes() == (TAdsServerTypes{stADS_REMOTE, stADS_LOCAL}));
  EXPECT_FALSE(connection.LoginPrompt());
  EXPECT_FALSE(connection.MiddleTierConnection());
  EXPECT_FALSE(connection.StoredProcedureConnection());
  EXPECT_FALSE(connection.StoreConnected());
  EXPECT_FALSE(connection.ReadOnly());
  EXPECT_EQ(connection.Username(), "adsuser");
  EXPECT_EQ(connection.Password(), "secret");

  // Nothing is anchored: resizing the window moves no control.
  window->resize(300, 200);
  EXPECT_EQ(Form1->BitBtn1->Widget()->geometry(), QRect(368, 208, 75, 25));
  EXPECT_EQ(Form1->MaskEdit1->Widget()->geometry(), QRect(72, 64, 745, 21));
}

TEST_F(Unit1Test, FieldHasTheFocusAndTabCyclesThroughTheButton) {
  EXPECT_TRUE(Form1->MaskEdit1->Focused());
  // The key goes to whichever widget has the focus, not to a named one, so the test follows the
  // real chain: field, button, field again.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(Form1->BitBtn1->Focused());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(Form1->MaskEdit1->Focused());
}

TEST_F(Unit1Test, EnterOrSpaceOnTheFocusedButtonPressesItEnterInTheFieldDoesNot) {
  // Return is the key of the main block and Enter that of the keypad, which is why only the latter
  // carries the keypad modifier.
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {{Qt::Key_Return, Qt::NoModifier},
                                                            {Qt::Key_Enter, Qt::KeypadModifier},
                                                            {Qt::Key_Space, Qt::NoModifier}};
  // A folder that opens, so that each press is answered with the same "ok".
  Form1->MaskEdit1->SetText((dir / "tables").string());
  for (const auto& [key, modifiers] : keys) {
    Form1->BitBtn1->SetFocus();
    // The init-captures turn the structured bindings into ordinary variables, as not every
    // compiler lets a lambda capture the bindings themselves.
    const auto boxes = CollectMessageBoxes([&, key = key, modifiers = modifiers] {
      QTest::keyClick(Form1->BitBtn1->Widget(), key, modifiers);
    });
    ASSERT_EQ(boxes.size(), 1u) << key;
    EXPECT_EQ(boxes[0].text, "ok");
  }
  Form1->MaskEdit1->SetFocus();
  const auto none = CollectMessageBoxes([] {
    QTest::keyClick(Form1->MaskEdit1->Widget(), Qt::Key_Return);
    // The absence of a box cannot be waited for, so the event loop gets 50 ms in which a wrongly
    // opened one could appear.
    QTest::qWait(50);
  });
  EXPECT_TRUE(none.empty());
}

TEST_F(Unit1Test, AssistiveTechnologyFindsWindowFieldAndButtonByName) {
  const std::tuple<QWidget*, QAccessible::Role, QString> controls[] = {
      {Form1->Widget(), QAccessible::Window, "Form1"},
      {Form1->MaskEdit1->Widget(), QAccessible::EditableText, "MaskEdit1"},
      {Form1->BitBtn1->Widget(), QAccessible::Button, "BitBtn1"},
  };
  for (const auto& [widget, role, name] : controls) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr) << name.toStdString();
    EXPECT_EQ(accessible->role(), role) << name.toStdString();
    EXPECT_EQ(accessible->text(QAccessible::Name), name);
  }
  EXPECT_EQ(QAccessible::queryAccessibleInterface(Form1->MaskEdit1->Widget())
                ->text(QAccessible::Value)
                .toStdString(),
            kDefaultPath);

  // Whether the check succeeds does not matter here: only the box's name and the match between its
  // description and its text are compared.
  const auto boxes =
      CollectMessageBoxes([] { QTest::mouseClick(Form1->BitBtn1->Widget(), Qt::LeftButton); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].accessibleName, "project1_test");
  EXPECT_EQ(boxes[0].accessibleDescription, boxes[0].text);
}

TEST_F(Unit1Test, EachPressReportsOkOrTheFailureAndThePathTried) {
  const String missing = (dir / "missing.add").string();
  const String spaced = "  " + (dir / "company.add").string() + " ";
  // 65536 characters, one more than a 16-bit length can count.
  const String huge(size_t{64} * 1024, 'x');
  const String unicode = "D:\\Grüße\\日本\\a.add";
  struct Row {
    String field;
    bool ok;
  };
  const Row rows[] = {
      {(dir / "company.add").string(), true},  // ".add" in lower case: a dictionary, with login
      {(dir / "my.address").string(), true},   // ".add" in a folder name: a folder
      {(dir / "tables").string(), true},
      {missing, false},
      {spaced, false},  // the spaces reach the engine
      {huge, false},
      {unicode, false},
  };
  // The rows share one window, so each check starts from the state the previous one left. The
  // second row, for example, begins with the first row's dictionary still open, and the first
  // failing row has to close the folder before it.
  for (const Row& row : rows) {
    Form1->MaskEdit1->SetText(row.field);
    const String report = Press();
    if (row.ok) {
      EXPECT_EQ(report, "ok") << row.field;
      EXPECT_EQ(Press(), "ok") << "a second press closes and reopens";
    } else {
      const String expected = LastEngineError() + kSeparator + row.field;
      // A plain comparison instead of EXPECT_EQ, which would print both texts in full; for the
      // huge row that means over 65000 characters each.
      EXPECT_TRUE(report == expected) << report.substr(0, 300) << "\n" << expected.substr(0, 300);
    }
    EXPECT_EQ(Form1->AdsConnection1->IsConnected(), row.ok);
    EXPECT_EQ(Form1->AdsConnection1->ConnectPath(), row.field);
    EXPECT_EQ(Screen->Cursor(), crDefault);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }

  Form1->MaskEdit1->SetText("");
  // With an empty path nothing follows the separator, so the expected report ends with it.
  EXPECT_EQ(Press(),
            "Must specify connection string before getting a server connection." + kSeparator);
  EXPECT_FALSE(Form1->AdsConnection1->IsConnected());
}

TEST_F(Unit1Test, MessageBoxCarriesTheApplicationTitleAndOneOkButton) {
  const auto boxes =
      CollectMessageBoxes([] { QTest::mouseClick(Form1->BitBtn1->Widget(), Qt::LeftButton); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "project1_test");  // the executable's name, its first letter kept
  EXPECT_EQ(boxes[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(boxes[0].buttons.size(), 1u);
  EXPECT_EQ(boxes[0].modality, Qt::ApplicationModal);
}

TEST_F(Unit1Test, PasswordInAFileOthersCanReadIsIgnored) {
  // SetUp's window has already taken the password from the private file, so a new window must be
  // built to read the file with the wider mode.
  delete Form1;
  WriteSettings("[Connection]\nUsername = adsuser\nPassword = secret\n",
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Capturing starts before the window exists, because LoadLogin writes its warning while the
  // constructor runs.
  testing::internal::CaptureStderr();
  CreateWindow();
  const std::string warning = testing::internal::GetCapturedStderr();
  const String file = (dir / "Project1.ini").string();
  const String note = "the Password in " + file +
                      " was ignored because group or others can access the file; make it "
                      "private with: chmod 600 " +
                      file;
  EXPECT_EQ(warning, "Project1: " + note + "\n");

  // The box, which is all a user started from a menu sees, names the cause and the fix.
  Form1->MaskEdit1->SetText((dir / "company.add").string());
  const String report = Press();
  // The user name is kept and only the password is dropped, so the engine is still asked and
  // refuses the login. The note from the settings follows the engine's text after "; ".
  EXPECT_EQ(report, LastEngineError() + "; " + note + kSeparator + (dir / "company.add").string());
  EXPECT_NE(report.find("login failed for user \"adsuser\""), String::npos) << report;
  EXPECT_EQ(report.find("secret"), String::npos);
}

TEST_F(Unit1Test, PathWithANulCharacterIsRefusedNotShortened) {
  // Pasted with a NUL after a folder that opens: the engine would have opened that folder.
  const String pasted = (dir / "tables").string() + String(1, '\0') + "/X.ADD";
  QGuiApplication::clipboard()->setText(QString::fromStdString(pasted));
  Form1->MaskEdit1->SetText("");
  Form1->MaskEdit1->SetFocus();
  QTest::keyClick(Form1->MaskEdit1->Widget(), Qt::Key_V, Qt::ControlModifier);
  // If the field dropped or replaced the NUL, the press below would test a different path, so the
  // test stops here.
  ASSERT_EQ(Form1->MaskEdit1->Text(), pasted);
  // The position counts from 1: for a folder name of 20 bytes the NUL is byte 21.
  EXPECT_EQ(Press(), "The path holds a NUL character (byte " +
                         std::to_string((dir / "tables").string().size() + 1) +
                         "), which the client engine cannot take; remove it from the path." +
                         kSeparator + pasted);
  EXPECT_FALSE(Form1->AdsConnection1->IsConnected());
}

TEST_F(Unit1Test, RemoteDictionaryOpensThroughDictserverAndItsLossIsReported) {
  // Port 0 lets the system choose a free port, which is asked of the server below. The root named
  // company leads to the scratch folder, so the path ends in \company\COMPANY.ADD although the
  // file on disk is company.add.
  std::ofstream(dir / "dictserver.ini")
      << "[Server]\nPort = 0\n[Roots]\ncompany = " << dir.string() << "\n";
  auto server = std::make_unique<testsupport::ServerProcess>(
      DICTSERVER_PATH, (dir / "dictserver.ini").string(), (dir / "dictserver.log").string());
  const String server_name = "127.0.0.1:" + std::to_string(server->port());
  const String path = "\\\\" + server_name + "\\company\\COMPANY.ADD";
  Form1->MaskEdit1->SetText(path);
  EXPECT_EQ(Press(), "ok");
  EXPECT_TRUE(Form1->AdsConnection1->IsConnected());

  // The connection is still open when its server dies, so the next press has to close it without
  // the server's help before it can report the failed opening.
  server->Kill();
  const String report = Press();
  EXPECT_EQ(report, LastEngineError() + kSeparator + path);
  EXPECT_NE(report.find(server_name), String::npos) << report;
  EXPECT_FALSE(Form1->AdsConnection1->IsConnected());
}

TEST_F(Unit1Test, WindowPaintsDuringASlowCheckDropsInputAndEscapeCancelsIt) {
  // A server that accepts (the kernel completes the handshake) and never answers.
  const testsupport::LoopbackSocket silent(testsupport::LoopbackSocket::kListening);
  // Ten minutes each, so that neither timeout ends the check before Escape does.
  std::ofstream(dir / "ace.ini") << "[Remote]\nConnectTimeout = 600\nReplyTimeout = 600\n";
  const String path = "\\\\127.0.0.1:" + std::to_string(silent.port()) + "\\company\\COMPANY.ADD";
  Form1->MaskEdit1->SetText(path);

  // During the check: the window repaints, three more presses and a typed key are dropped,
  // then Escape cancels. Each step waits for the one before, so none relies on time: the first
  // takes the engine's connection, so the engine is waiting for the answer.
  int paints = 0;
  PaintCounter counter(&paints);
  Form1->Widget()->installEventFilter(&counter);
  // Declared outside the callbacks so that the accepted connection stays open until the test ends.
  // Closed earlier, it would look to the engine like a lost server.
  base::UniqueFd accepted;
  // The click below returns only after the check is over, so these steps are queued first and run
  // from the event loop that turns during the check. accept4 blocks until the engine has
  // connected.
  QTimer::singleShot(0, [&paints, &accepted, &silent] {
    accepted = base::UniqueFd(::accept4(silent.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    Form1->Widget()->repaint();
    QTimer::singleShot(0, [&paints] {
      for (int i = 0; i < 3; ++i) QTest::mouseClick(Form1->BitBtn1->Widget(), Qt::LeftButton);
      QTest::keyClick(Form1->MaskEdit1->Widget(), Qt::Key_X);
      EXPECT_GT(paints, 0);  // painted while the check runs
      QTest::keyClick(Form1->BitBtn1->Widget(), Qt::Key_Escape);
    });
  });
  const auto boxes =
      CollectMessageBoxes([] { QTest::mouseClick(Form1->BitBtn1->Widget(), Qt::LeftButton); });
  Form1->Widget()->removeEventFilter(&counter);

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.toStdString(),
            "the check was cancelled before the server answered; start it again to get the "
            "answer" +
                kSeparator + path);
  // An X that got through would have changed the field.
  EXPECT_EQ(Form1->MaskEdit1->Text(), path);
  EXPECT_FALSE(Form1->AdsConnection1->IsConnected());
  EXPECT_EQ(Screen->Cursor(), crDefault);
}

// Through the engine double: what the real engine cannot show.
class Unit1FakeEngineTest : public Unit1Test {
 protected:
  void SetUp() override {
    Unit1Test::SetUp();
    // The engine can be replaced only once the base SetUp has created the window, and it has to
    // happen before the first press.
    Form1->AdsConnection1->SetEngine(fake.Engine());
  }
  void TearDown() override {
    delete Form1;  // while fake still lives
    Form1 = nullptr;
    Unit1Test::TearDown();
  }
  FakeEngine fake;
};

// BitBtn1Click closes the connection before it reads the field. When the close fails,
// SetConnectPath is not reached, so the report names D:\FIRST.ADD although the field already says
// D:\SECOND.ADD.
TEST_F(Unit1FakeEngineTest, RefusedCloseReportsThePreviousPathAndStaysOpen) {
  Form1->MaskEdit1->SetText("D:\\FIRST.ADD");
  ASSERT_EQ(Press(), "ok");
  EXPECT_TRUE(fake.connects.back().qt_wait_cursor);

  fake.disconnect_result = AE_INVALID_HANDLE;
  fake.error_text = "The connection could not be closed.";
  Form1->MaskEdit1->SetText("D:\\SECOND.ADD");
  EXPECT_EQ(Press(), "The connection could not be closed." + kSeparator + "D:\\FIRST.ADD");
  EXPECT_TRUE(Form1->AdsConnection1->IsConnected());
  EXPECT_EQ(Form1->AdsConnection1->ConnectPath(), "D:\\FIRST.ADD");
  // Still the one connect of the first press: after the refused close no second one was tried.
  EXPECT_EQ(fake.connects.size(), 1u);
}

TEST_F(Unit1FakeEngineTest, DestroyingTheWindowClosesTheConnection) {
  ASSERT_EQ(Press(), "ok");
  delete Form1;
  Form1 = nullptr;
  // The braces make a list with one element, so exactly one disconnect is expected, not 41.
  EXPECT_EQ(fake.disconnects, std::vector<ADSHANDLE>{41});
}

TEST_F(Unit1FakeEngineTest, FailureOutsideTheExceptionFamilyLeavesTheHandler) {
  fake.during_connect = [] { throw std::runtime_error("out of something"); };
  std::vector<SeenMessageBox> boxes;
  // The handler is called directly so that the exception arrives here. BitBtn1Click catches only
  // Exception, and std::runtime_error is not one.
  EXPECT_THROW(boxes = CollectMessageBoxes([] { Form1->BitBtn1Click(Form1->BitBtn1); }),
               std::runtime_error);
  EXPECT_TRUE(boxes.empty());
  // The wait cursor must be taken back even when the check is left by an exception.
  EXPECT_EQ(Screen->Cursor(), crDefault);

  // Pressed for real, it reaches the application's default handling.
  boxes = CollectMessageBoxes([] { QTest::mouseClick(Form1->BitBtn1->Widget(), Qt::LeftButton); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "out of something");
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
}

}  // namespace
