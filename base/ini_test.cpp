#include "base/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace base {
namespace {

TEST(IniFile, ReadsSectionsKeysAndValuesLiterally) {
  IniFile ini = IniFile::Parse(
      "\xEF\xBB\xBF; comment\n"
      "[Connection]\r\n"
      "Username = adssys\n"
      "Password =  p;a#s=s\\w  \n"
      "# another comment\n"
      "[drives]\n"
      "D = /srv/data/d\n"
      "d = /srv/other\n");
  EXPECT_TRUE(ini.errors().empty());
  EXPECT_EQ(ini.Get("connection", "USERNAME"), "adssys");
  EXPECT_EQ(ini.Get("Connection", "Password"), "p;a#s=s\\w");
  EXPECT_EQ(ini.Get("Drives", "D"), "/srv/other");  // later duplicate wins
  EXPECT_EQ(ini.Section("DRIVES").size(), 1u);
  EXPECT_EQ(ini.Get("Connection", "Missing"), std::nullopt);
  EXPECT_EQ(ini.Get("Missing", "Username"), std::nullopt);
}

TEST(IniFile, CollectsMalformedLines) {
  IniFile ini = IniFile::Parse("[Server\nno equals sign\n= value\n[Ok]\nkey=\n");
  ASSERT_EQ(ini.errors().size(), 3u);
  EXPECT_EQ(ini.errors()[0], "line 1: malformed section header");
  EXPECT_EQ(ini.Get("Ok", "key"), "");
}

TEST(IniFile, LoadsRegularFilesOnlyAndNeverWaitsOnAFifo) {
  const std::filesystem::path folder = testing::TempDir() + "ini_test_load";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.ini") << "[S]\nk = v\n";
  ASSERT_EQ(mkfifo((folder / "fifo.ini").c_str(), 0600), 0);

  EXPECT_EQ(IniFile::Load(folder / "a.ini")->Get("S", "k"), "v");
  const struct {
    std::filesystem::path path;
    int error;
  } refused[] = {{folder / "fifo.ini", EINVAL}, {folder, EISDIR}, {folder / "none", ENOENT}};
  for (const auto& file : refused) {
    EXPECT_FALSE(IniFile::Load(file.path)) << file.path;
    EXPECT_EQ(errno, file.error) << file.path;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace base
