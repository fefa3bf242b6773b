// dictcheck and Project1's window reach the same verdict: for each path of one table, the
// window's button (the real TForm1 on Qt's offscreen platform) and the real dictcheck binary,
// with the same settings and login, report the same error number and text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTest>
#include <filesystem>
#include <fstream>
#include <string>

#include "adscomponents/ace_library.h"
#include "app/Unit1.h"
#include "dictionary/dictionary.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/message_boxes.h"
#include "testsupport/run_tool.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CollectMessageBoxes;

const std::string kSeparator = " AdsConnection1.ConnectPath ";

TEST(DictcheckWindowTest, SameVerdictAndErrorNumberAsTheWindow) {
  Application->Initialize();
  const testsupport::ScratchFolder scratch("dictcheck_window_test");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "tables");
  fs::create_directories(dir / "Folder.ADD");
  std::ofstream(dir / "plain.txt") << "a file";
  std::ofstream(dir / "foreign.ADD") << "not a dictionary";
  dictionary::Dictionary::Create(dir / "company.add");
  dictionary::Dictionary::OpenForUpdate(dir / "company.add").AddUser("adsuser", "secret");
  dictionary::Dictionary::Create(dir / "other.add");
  dictionary::Dictionary::OpenForUpdate(dir / "other.add").AddUser("adsuser", "another");

  // Nothing listens on the remote port: both fall back to the local server, the same way.
  const testsupport::LoopbackSocket refusing;
  std::ofstream(dir / "ace.ini") << "[Drives]\nD = " << dir.string()
                                 << "\n[Remote]\nPort = " << refusing.port() << "\n";
  std::ofstream(dir / "Project1.ini") << "[Connection]\nUsername = adsuser\nPassword = secret\n";
  fs::permissions(dir / "Project1.ini", fs::perms::owner_read | fs::perms::owner_write);
  setenv("ACE_SETTINGS", (dir / "ace.ini").c_str(), 1);
  setenv("PROJECT1_SETTINGS", (dir / "Project1.ini").c_str(), 1);
  Application->CreateForm<TForm1>(Form1);
  Form1->Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form1->Widget()));

  const std::string paths[] = {
      (dir / "company.add").string(),
      "D:\\COMPANY.ADD",
      (dir / "tables").string(),
      (dir / "other.add").string(),
      (dir / "missing.ADD").string(),
      (dir / "Folder.ADD").string(),
      (dir / "foreign.ADD").string(),
      (dir / "plain.txt").string(),
      "Q:\\X.ADD",
      "\\\\127.0.0.1:" + std::to_string(refusing.port()) + "\\share\\X.ADD",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Form1->MaskEdit1->SetText(path);
    const auto boxes =
        CollectMessageBoxes([] { QTest::mouseClick(Form1->BitBtn1->Widget(), Qt::LeftButton); });
    ASSERT_EQ(boxes.size(), 1u);
    const std::string window = boxes[0].text.toStdString();
    // The window connects on a thread of its own: its error number comes from the same connect,
    // made here through the engine the window loaded.
    const TAdsConnection& connection = *Form1->AdsConnection1;
    const bool dictionary = connection.IsDictionaryConn();
    AceLibrary& engine = AceLibrary::Client();
    ADSHANDLE handle = 0;
    if (engine.Connect60(path.c_str(), ADS_REMOTE_SERVER | ADS_LOCAL_SERVER,
                         dictionary ? connection.Username().c_str() : "",
                         dictionary ? connection.Password().c_str() : "", 0,
                         &handle) == AE_SUCCESS) {
      engine.Disconnect(handle);
    }
    UNSIGNED32 window_code = 0;
    UNSIGNED16 length = 0;
    engine.GetLastError(&window_code, nullptr, &length);

    testsupport::ToolResult check = testsupport::RunTool(
        DICTCHECK, {"--login-file", (dir / "Project1.ini").string(), path}, "");
    if (window == "ok") {
      EXPECT_EQ(check.status, 0) << check.err;
      EXPECT_EQ(check.out, "ok\n");
      continue;
    }
    const std::string prefix = std::to_string(window_code) + " ";
    ASSERT_EQ(check.err.rfind(prefix, 0), 0u) << check.err;
    const std::string text = check.err.substr(check.err.find(": ") + 2);
    EXPECT_EQ(text, window.substr(0, window.size() - kSeparator.size() - path.size()) + "\n");
    EXPECT_NE(check.status, 0);
  }
  delete Form1;
  Form1 = nullptr;
}

}  // namespace
