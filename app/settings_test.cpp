/*
 * Checks how the settings file is chosen and what login a given file yields, using real files in a
 * scratch folder. The fixture makes that folder and writes files with exact permission bits, since
 * the mode decides whether a password is taken. Tests then pass paths straight to SettingsFile or
 * ReadLogin, so neither the process environment nor the user's own settings play a part. For
 * ReadLogin the Problem text is checked as closely as the values, because it alone tells a missing
 * setting from a refused one.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class SettingsTest : public testing::Test {
 protected:
  // The body runs after scratch and dir are initialised, although both are declared further down.
  SettingsTest() { fs::create_directories(dir / "bin"); }

  // The mode is set last because owner_read alone would stop an ordinary user from opening the
  // file for writing. For the same reason a file must be removed before the same path is written
  // again. Setting it explicitly also makes the bits exact whatever the umask is.
  fs::path Write(const fs::path& file, const std::string& text, fs::perms mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, mode);
    return file;
  }

  const testsupport::ScratchFolder scratch{"settings_test"};
  // Must stay declared after scratch: members are initialised in declaration order and this one
  // reads scratch.path().
  const fs::path dir = scratch.path();
};

TEST_F(SettingsTest, FileIsEnvironmentThenBesideExecutableThenHome) {
  const fs::path bin = dir / "bin";
  const std::string config = (dir / "home/.config").string();
  const fs::path in_config = dir / "home/.config/Project1/Project1.ini";

  // Nothing has been written yet, so the path in the settings folder is returned even though no
  // file is there.
  EXPECT_EQ(project1::SettingsFile(nullptr, bin, config), in_config);
  EXPECT_EQ(project1::SettingsFile("", bin, config), in_config);
  EXPECT_EQ(project1::SettingsFile(nullptr, bin, ""), fs::path());

  Write(bin / "Project1.ini", "", fs::perms::owner_read);
  EXPECT_EQ(project1::SettingsFile(nullptr, bin, config), bin / "Project1.ini");
  // The environment wins over the file now beside the executable, and its path is returned
  // although nothing exists there.
  EXPECT_EQ(project1::SettingsFile("/elsewhere/mine.ini", bin, config), "/elsewhere/mine.ini");
}

TEST_F(SettingsTest, PasswordOnlyFromAFileThatGroupAndOthersCannotAccess) {
  // Lower-case and upper-case names show that matching ignores case; the blank inside the value
  // must survive.
  const std::string text = "[connection]\nusername = adsuser\nPASSWORD = s3cret pass\n";
  using fs::perms;
  // In octal the modes are 0600, 0400, 0640, 0404 and 0420. The last shows that write access for
  // the group counts as well as read access.
  const std::pair<perms, bool> cases[] = {
      {perms::owner_read | perms::owner_write, true},
      {perms::owner_read, true},
      {perms::owner_read | perms::owner_write | perms::group_read, false},
      {perms::owner_read | perms::others_read, false},
      {perms::owner_read | perms::group_write, false},
  };
  for (const auto& [mode, honoured] : cases) {
    const fs::path file = Write(dir / "Project1.ini", text, mode);
    const project1::Login login = project1::ReadLogin(file);
    // The user name is expected in both outcomes: loose permissions cost only the password.
    EXPECT_EQ(login.Username, "adsuser");
    if (honoured) {
      EXPECT_EQ(login.Password.view(), "s3cret pass");
      EXPECT_EQ(login.Problem, "");
    } else {
      EXPECT_EQ(login.Password.view(), "");
      EXPECT_EQ(login.Problem, "the Password in " + file.string() +
                                   " was ignored because group or others can access the file; "
                                   "make it private with: chmod 600 " +
                                   file.string());
    }
    fs::remove(file);
  }
}

TEST_F(SettingsTest, MissingSettingsAreEmptyAndQuiet) {
  const std::pair<std::string, fs::path> cases[] = {
      {"no file", dir / "absent.ini"},
      {"no key", Write(dir / "a.ini", "[Connection]\n; Username = x\n", fs::perms::owner_read)},
      {"no password, world-readable", Write(dir / "b.ini", "[Connection]\n", fs::perms::all)},
  };
  for (const auto& [name, file] : cases) {
    const project1::Login login = project1::ReadLogin(file);
    EXPECT_EQ(login.Username, "") << name;
    EXPECT_EQ(login.Password.view(), "") << name;
    EXPECT_EQ(login.Problem, "") << name;
  }
}

// Each text also holds a usable line, such as "Username = a", which must not come through: one
// error anywhere empties the whole login.
TEST_F(SettingsTest, AFileWithAnErrorGivesNoLoginAndSaysWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"[Connection]\nUsername = a\nusername = b\nPassword = p\n",
       "line 3: \"username\" is given twice in [Connection], first on line 2; keep one of the two "
       "lines"},
      {"[Connection]\nUsername = a\nPasword = p\n",
       "line 3: unknown key \"Pasword\" in [Connection]; its keys are Username and Password"},
      {"[Conection]\nUsername = a\n",
       "line 1: unknown section [Conection]; this file has [Connection]"},
      {"Username = a\n[Connection]\n",
       "line 1: \"Username\" stands before any section; put it under its \"[Section]\" line"},
  };
  for (const auto& [text, error] : cases) {
    const fs::path file = Write(dir / "Project1.ini", text, fs::perms::owner_read);
    const project1::Login login = project1::ReadLogin(file);
    EXPECT_EQ(login.Username, "") << text;
    EXPECT_EQ(login.Password.view(), "") << text;
    EXPECT_EQ(login.Problem, "no user name and password were taken from the settings file " +
                                 file.string() + ": " + error);
    fs::remove(file);
  }
}

// The first value loses its comment because the ';' follows a blank; the quoted one keeps its ';'
// and both outer blanks, five characters in all.
TEST_F(SettingsTest, QuotedPasswordKeepsItsBlanks) {
  const fs::path file =
      Write(dir / "Project1.ini", "[Connection]\nUsername = u ; the user\nPassword = \" p;w \"\n",
            fs::perms::owner_read);
  const project1::Login login = project1::ReadLogin(file);
  EXPECT_EQ(login.Username, "u");
  EXPECT_EQ(login.Password.view(), " p;w ");
}

TEST_F(SettingsTest, FifoIsNotOpened) {
  const fs::path fifo = dir / "fifo.ini";
  // Mode 0600 satisfies the permission rule, so only the kind of entry can cause the refusal. A
  // plain blocking open for reading would wait for a writer, and there is none here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const project1::Login login = project1::ReadLogin(fifo);  // would block if opened
  EXPECT_EQ(login.Username, "");
  EXPECT_NE(login.Problem.find("it is not a regular file"), std::string::npos);
}

}  // namespace
