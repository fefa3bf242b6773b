#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class SettingsTest : public testing::Test {
 protected:
  SettingsTest() : dir(fs::temp_directory_path() / ("settings_test." + std::to_string(getpid()))) {
    fs::create_directories(dir / "bin");
  }
  ~SettingsTest() override { fs::remove_all(dir); }

  fs::path Write(const fs::path& file, const std::string& text, fs::perms mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    fs::permissions(file, mode);
    return file;
  }

  fs::path dir;
};

TEST_F(SettingsTest, FileIsEnvironmentThenBesideExecutableThenHome) {
  const fs::path bin = dir / "bin";
  const std::string home = (dir / "home").string();
  const fs::path in_home = dir / "home/.config/Project1/Project1.ini";

  EXPECT_EQ(project1::SettingsFile(nullptr, bin, home.c_str()), in_home);
  EXPECT_EQ(project1::SettingsFile("", bin, home.c_str()), in_home);
  EXPECT_EQ(project1::SettingsFile(nullptr, bin, nullptr), fs::path());

  Write(bin / "Project1.ini", "", fs::perms::owner_read);
  EXPECT_EQ(project1::SettingsFile(nullptr, bin, home.c_str()), bin / "Project1.ini");
  EXPECT_EQ(project1::SettingsFile("/elsewhere/mine.ini", bin, home.c_str()),
            "/elsewhere/mine.ini");
}

TEST_F(SettingsTest, PasswordOnlyFromAFileThatGroupAndOthersCannotAccess) {
  const std::string text = "[connection]\nusername = adsuser\nPASSWORD = s3cret pass\n";
  using fs::perms;
  const std::pair<perms, bool> cases[] = {
      {perms::owner_read | perms::owner_write, true},
      {perms::owner_read, true},
      {perms::owner_read | perms::owner_write | perms::group_read, false},
      {perms::owner_read | perms::others_read, false},
      {perms::owner_read | perms::group_write, false},
  };
  for (const auto& [mode, honoured] : cases) {
    const fs::path file = Write(dir / "Project1.ini", text, mode);
    std::ostringstream warnings;
    const project1::Login login = project1::ReadLogin(file, warnings);
    EXPECT_EQ(login.Username, "adsuser");
    if (honoured) {
      EXPECT_EQ(login.Password, "s3cret pass");
      EXPECT_EQ(warnings.str(), "");
    } else {
      EXPECT_EQ(login.Password, "");
      EXPECT_NE(warnings.str().find("chmod 600 " + file.string()), std::string::npos)
          << warnings.str();
      EXPECT_EQ(warnings.str().find("s3cret"), std::string::npos);
    }
    fs::remove(file);
  }
}

TEST_F(SettingsTest, MissingSettingsAreEmptyAndQuiet) {
  const std::pair<std::string, fs::path> cases[] = {
      {"no file", dir / "absent.ini"},
      {"no section", Write(dir / "a.ini", "[Other]\nUsername = x\n", fs::perms::owner_read)},
      {"no password, world-readable", Write(dir / "b.ini", "[Connection]\n", fs::perms::all)},
  };
  for (const auto& [name, file] : cases) {
    std::ostringstream warnings;
    const project1::Login login = project1::ReadLogin(file, warnings);
    EXPECT_EQ(login.Username, "") << name;
    EXPECT_EQ(login.Password, "") << name;
    EXPECT_EQ(warnings.str(), "") << name;
  }
}

TEST_F(SettingsTest, FifoIsNotOpened) {
  const fs::path fifo = dir / "fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ostringstream warnings;
  EXPECT_EQ(project1::ReadLogin(fifo, warnings).Username, "");  // would block if opened
  EXPECT_NE(warnings.str().find("not a regular file"), std::string::npos);
}

}  // namespace
