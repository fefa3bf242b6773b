/*
 * Tests how ace.ini is parsed and found by writing small settings files into a scratch folder and
 * loading them. The fixture points HOME into that folder and clears the variables that steer the
 * search, so a test starts with no user file to find. One test parses a full file, one walks the
 * search order by adding places step by step, and one feeds in bad files and checks the error
 * texts. The environment belongs to the whole process, so these tests cannot share it with
 * parallel threads.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/connection.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // The old values are copied into strings before anything is set, since setenv may invalidate
  // what getenv returned. The home folder is merely named here; it does not exist until a test
  // writes below it.
  void SetUp() override {
    saved_home_ = getenv("HOME") ? getenv("HOME") : "";
    saved_settings_ = getenv("ACE_SETTINGS") ? getenv("ACE_SETTINGS") : "";
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("ACE_SETTINGS");
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    // Unset and empty are both saved as an empty string, so either is put back as unset;
    // SearchOrder checks that an empty ACE_SETTINGS counts as none.
    if (saved_settings_.empty()) {
      unsetenv("ACE_SETTINGS");
    } else {
      setenv("ACE_SETTINGS", saved_settings_.c_str(), 1);
    }
  }
  // The temporary stream closes at the end of its statement, so the text is in the file before the
  // caller loads it.
  std::string Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file.string();
  }

  // Must stay above dir_: members are initialized in order of declaration, and dir_ takes its path
  // from this one.
  const testsupport::ScratchFolder scratch_{"ace_settings_test"};
  const fs::path dir_ = scratch_.path();
  std::string saved_home_;
  std::string saved_settings_;
};

TEST_F(SettingsTest, ReadsDrivesAndRemote) {
  // The text mixes spellings: "d" must become 'D', "replytimeout" must match in lower case, the
  // comment after 7000 must be dropped, and the quotes around 2 must go. Timeouts are in seconds,
  // so 0.5 becomes 500 ms.
  std::string file = Write(dir_ / "ace.ini",
                           "[Drives]\nd = /srv/data/d\nE=/mnt/e\n"
                           "[Remote]\nPort = 7000 ; a comment\nConnectTimeout = 0.5\n"
                           "replytimeout = \"2\"\n"
                           "TLS = Verify-Full\nCAFile = /etc/ace/ca.pem\nChannelBinding = require\n"
                           "Certificate = /etc/ace/me.pem\nKey = /etc/ace/me.key\n");
  ace::Settings settings = ace::LoadSettingsFrom(file);
  EXPECT_EQ(settings.source, file);
  EXPECT_EQ(settings.drives, (std::map<char, std::string>{{'D', "/srv/data/d"}, {'E', "/mnt/e"}}));
  EXPECT_EQ(settings.remote_port, 7000);
  EXPECT_EQ(settings.connect_timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(settings.reply_timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(settings.tls, ace::TlsMode::kVerifyFull);
  EXPECT_EQ(settings.ca_file, "/etc/ace/ca.pem");
  EXPECT_EQ(settings.channel_binding, ace::ChannelBinding::kRequire);
  EXPECT_EQ(settings.certificate, "/etc/ace/me.pem");
  EXPECT_EQ(settings.key, "/etc/ace/me.key");
}

TEST_F(SettingsTest, SearchOrder) {
  // A machine-wide file would be found where the next checks expect nothing but defaults.
  if (fs::exists("/etc/ace/ace.ini")) GTEST_SKIP() << "/etc/ace/ace.ini exists on this machine";
  // Nothing anywhere: the defaults.
  ace::Settings defaults = ace::LoadSettings();
  EXPECT_EQ(defaults.source, "");
  EXPECT_TRUE(defaults.drives.empty());
  EXPECT_EQ(defaults.remote_port, ace::protocol::kDefaultPort);
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(defaults.tls, ace::TlsMode::kPrefer);
  EXPECT_EQ(defaults.channel_binding, ace::ChannelBinding::kPrefer);

  // This file stays in place for the rest of the test, so each later place has to win against it.
  std::string user = Write(dir_ / "home/.config/ace/ace.ini", "[Drives]\nU = /u\n");
  EXPECT_EQ(ace::LoadSettings().source, user);

  std::string named = Write(dir_ / "named.ini", "[Drives]\nN = /n\n");
  setenv("ACE_SETTINGS", named.c_str(), 1);
  EXPECT_EQ(ace::LoadSettings().source, named);

  setenv("ACE_SETTINGS", "", 1);
  EXPECT_EQ(ace::LoadSettings().source, user);

  // A named file that is missing is an error, not a fall-back to the next place.
  std::string missing = (dir_ / "missing.ini").string();
  setenv("ACE_SETTINGS", missing.c_str(), 1);
  try {
    ace::LoadSettings();
    FAIL() << "no error";
  } catch (const ace::Error& e) {
    EXPECT_EQ(e.code(), static_cast<UNSIGNED32>(AE_SETTINGS_ERROR));
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // ACE_SETTINGS still names the missing file here, yet the text must list the user's file too.
  EXPECT_NE(ace::SettingsSearchOrder().find(dir_.string() + "/home/.config/ace/ace.ini"),
            std::string::npos);

  // $XDG_CONFIG_HOME, when set, is the user's settings folder instead of ~/.config.
  setenv("ACE_SETTINGS", "", 1);
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  std::string xdg = Write(dir_ / "xdg/ace/ace.ini", "[Drives]\nX = /x\n");
  // The file under ~/.config still exists, so this shows that the XDG folder is preferred to it.
  EXPECT_EQ(ace::LoadSettings().source, xdg);
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SettingsTest, BadValuesNameFileKeyAndFix) {
  struct Case {
    std::string text;
    std::string expected;  // part of the error text
  };
  const Case cases[] = {
      {"[Drives]\nDD = /x\n", "\"DD\" is not a drive letter"},
      {"[Drives]\n1 = /x\n", "\"1\" is not a drive letter"},
      {"[Drives]\nD = data/d\n", "D = \"data/d\" is not an absolute folder"},
      {"[Drives]\nD =\n", "is not an absolute folder"},
      {"[Remote]\nPort = 0\n", "Port = \"0\""},
      {"[Remote]\nPort = 65536\n", "1 to 65535"},
      {"[Remote]\nPort = 80x\n", "Port = \"80x\""},
      {"[Remote]\nConnectTimeout = 0\n", "ConnectTimeout = \"0\""},
      {"[Remote]\nReplyTimeout = -1\n", "ReplyTimeout = \"-1\""},
      {"[Remote]\nReplyTimeout = inf\n", "0.001 to 3600"},
      {"[Remote]\nReplyTimeout = 5s\n", "ReplyTimeout = \"5s\""},
      {"[Remote]\nPrt = 1\n", "unknown key \"Prt\""},
      {"[Remote]\nTLS = on\n",
       "TLS = \"on\" is not a choice; write disable, prefer, require, verify-ca or verify-full"},
      {"[Remote]\nChannelBinding = yes\n", "write prefer, require or disable"},
      {"[Remote]\nCertificate = /c.pem\n", "[Remote] has Certificate without Key"},
      {"[Remote]\nKey = /c.key\n", "[Remote] has Key without Certificate"},
      {"[Drives]\nD /x\n", "line 2"},
      {"[Drives]\nD = /a\nd = /b\n", "line 3: \"d\" is given twice in [Drives], first on line 2"},
      {"[Remtoe]\nPort = 1\n", "line 1: unknown section [Remtoe]"},
      {"Port = 1\n", "line 1: \"Port\" stands before any section"},
      {"", "is not a regular file"},  // a FIFO: refused without blocking
  };
  std::string file = (dir_ / "ace.ini").string();
  for (const Case& c : cases) {
    // All cases share one path, and mkfifo fails when something already exists there.
    fs::remove(file);
    SCOPED_TRACE(c.text);
    if (c.text.empty()) {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else {
      Write(file, c.text);
    }
    try {
      ace::LoadSettingsFrom(file);
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const ace::Error& e) {
      EXPECT_EQ(e.code(), static_cast<UNSIGNED32>(AE_SETTINGS_ERROR));
      std::string text = e.what();
      EXPECT_NE(text.find("\"" + file + "\""), std::string::npos) << text;
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
  }
}

}  // namespace
