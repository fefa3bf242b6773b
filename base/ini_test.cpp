#include "base/ini.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
