/*
 * Pins down the INI dialect through the public interface of IniFile, and the choice of the user's
 * settings folder. Most cases parse text held in memory and then ask both for values and for
 * Errors, since parsing goes on after a fault and reports it only on request. Expected messages
 * are compared whole, so a change of wording in the parser has to be made here too. Only the
 * loading test touches the file system, because file type, mode and errno need real entries.
 */
#include "base/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/scratch_folder.h"

namespace base {
namespace {

// The byte order mark stands before a ';', so that line is a comment only if the mark is removed
// first. The Connection line ends in "\r\n", and the "\r" must not count as text.
TEST(IniFile, ReadsSectionsKeysAndValuesWithComments) {
  IniFile ini = IniFile::Parse(
      "\xEF\xBB\xBF; comment\n"
      "[Connection]   ; the login\r\n"
      "Username = adssys   # trailing comment\n"
      "Password =  p;a#s=s\\w  \n"
      "# another comment\n"
      "[drives]\n"
      "D = /srv/data/d ; comment\n"
      "Empty = ; nothing\n");
  // An empty key list allows any key, but the section itself must still be named, here in another
  // case than the text has.
  EXPECT_EQ(ini.Errors({{"Connection", {}}, {"Drives", {}}}), std::vector<std::string>{});
  EXPECT_EQ(ini.Get("connection", "USERNAME"), "adssys");
  // The line is split at its first '=', so the second stays in the value. Neither ';' nor '#'
  // follows a blank, and a backslash is an ordinary character outside quotes.
  EXPECT_EQ(ini.Get("Connection", "Password"), "p;a#s=s\\w");
  EXPECT_EQ(ini.GetSecret("Connection", "Password").value().view(), "p;a#s=s\\w");
  EXPECT_EQ(ini.Get("Drives", "d"), "/srv/data/d");
  // The value starts with ';' and is therefore all comment. The key still exists, so the result is
  // an empty string, not std::nullopt as for Missing below.
  EXPECT_EQ(ini.Get("Drives", "Empty"), "");
  EXPECT_EQ(ini.Section("DRIVES").size(), 2u);
  EXPECT_EQ(ini.Get("Connection", "Missing"), std::nullopt);
  EXPECT_EQ(ini.Get("Missing", "Username"), std::nullopt);
}

// The last case does not begin with a quote, so it is read as a plain value and its inner quotes
// stay.
TEST(IniFile, QuotedValuesKeepBlanksCommentsAndEscapes) {
  const struct {
    std::string written;
    std::string value;
  } cases[] = {
      {R"("  two blanks each side  ")", "  two blanks each side  "},
      {R"("a ; b # c" ; comment)", "a ; b # c"},
      {R"("say \"hi\" \\ back")", R"(say "hi" \ back)"},
      {R"("")", ""},
      {R"(plain "inner" quotes)", R"(plain "inner" quotes)"},
  };
  for (const auto& c : cases) {
    IniFile ini = IniFile::Parse("[S]\nk = " + c.written + "\n");
    EXPECT_EQ(ini.Errors({{"S", {}}}), std::vector<std::string>{}) << c.written;
    EXPECT_EQ(ini.Get("S", "k"), c.value) << c.written;
  }
}

// Each text holds exactly one fault. Blank lines count towards line numbers, as in the first "d"
// case. [ROOTS] reopens [Roots], so a key repeated there is a duplicate, and the message uses the
// section name as first written. In "abc";c the ';' touches the closing quote and so starts no
// comment.
TEST(IniFile, FaultsNameTheirLineAndTheFix) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[Server\n",
       "line 1: malformed section header; write the name in brackets, e.g. \"[Remote]\""},
      {"[S]\nno equals sign\n",
       "line 2: expected \"key = value\"; write a key, \"=\" and its "
       "value, or a \"[Section]\" line"},
      {"[S]\n= value\n",
       "line 2: expected \"key = value\"; write a key, \"=\" and its value, "
       "or a \"[Section]\" line"},
      {"Port = 1\n[S]\n",
       "line 1: \"Port\" stands before any section; put it under its "
       "\"[Section]\" line"},
      {"[Roots]\nD = /srv/a\n\nd = /srv/secret\n",
       "line 4: \"d\" is given twice in [Roots], first on line 2; keep one of the two lines"},
      {"[Roots]\ncompany = /a\n[other]\n[ROOTS]\nCOMPANY = /b\n",
       "line 5: \"COMPANY\" is given twice in [Roots], first on line 2; keep one of the two lines"},
      {"[S]\nk = \"open\n",
       "line 2: the value of \"k\": the quoted value has no closing \"; end "
       "it with \""},
      {"[S]\nk = \"a\\b\"\n",
       "line 2: the value of \"k\": a \\ in quotes must be \\\\ (for \\) "
       "or \\\" (for \"); double the backslash"},
      {"[S]\nk = \"a\" b\n",
       "line 2: the value of \"k\": text follows the closing quote; put "
       "it inside the quotes or after \" ;\""},
      {"[S]\nPassword = \"abc\";c\n",
       "line 2: the value of \"Password\": text follows the closing quote; put "
       "it inside the quotes or after \" ;\""},
  };
  for (const auto& c : cases) {
    // Naming every well-formed section used above leaves only the faults found while parsing.
    const std::vector<IniSectionRule> any = {
        {"S", {}}, {"Server", {}}, {"Roots", {}}, {"other", {}}};
    EXPECT_EQ(IniFile::Parse(c.text).Errors(any), std::vector<std::string>{c.error}) << c.text;
  }
  // The first of two keys given twice is the one kept.
  EXPECT_EQ(IniFile::Parse("[Roots]\nD = /srv/a\nd = /srv/secret\n").Get("Roots", "D"), "/srv/a");
}

TEST(IniFile, UnknownSectionsAndKeysAreNamedInLineOrder) {
  IniFile ini = IniFile::Parse(
      "[Drives]\nQ = /q\n[Remtoe]\nPort = 1\n[remote]\nport = 1\nConectTimeout = 2\nbad\n");
  EXPECT_EQ(ini.Errors({{"Drives", {}}, {"Remote", {"Port", "ConnectTimeout", "ReplyTimeout"}}}),
            (std::vector<std::string>{
                "line 3: unknown section [Remtoe]; this file has [Drives] and [Remote]",
                "line 7: unknown key \"ConectTimeout\" in [remote]; its keys are Port, "
                "ConnectTimeout and ReplyTimeout",
                "line 8: expected \"key = value\"; write a key, \"=\" and its value, or a "
                "\"[Section]\" line"}));
}

// A relative XDG_CONFIG_HOME is passed over just like an empty or null one, and an empty HOME
// counts as unset.
TEST(UserConfigFolder, XdgConfigHomeWhenAbsoluteElseHomeConfig) {
  EXPECT_EQ(UserConfigFolder("/x/conf", "/home/u"), "/x/conf");
  EXPECT_EQ(UserConfigFolder("relative", "/home/u"), "/home/u/.config");
  EXPECT_EQ(UserConfigFolder("", "/home/u"), "/home/u/.config");
  EXPECT_EQ(UserConfigFolder(nullptr, "/home/u"), "/home/u/.config");
  EXPECT_EQ(UserConfigFolder(nullptr, nullptr), "");
  EXPECT_EQ(UserConfigFolder(nullptr, ""), "");
}

TEST(IniFile, LoadsRegularFilesOnlyAndNeverWaitsOnAFifo) {
  const testsupport::ScratchFolder scratch("ini_test");
  const std::filesystem::path& folder = scratch.path();
  std::ofstream(folder / "a.ini") << "[S]\nk = v\n";
  ASSERT_EQ(mkfifo((folder / "fifo.ini").c_str(), 0600), 0);

  EXPECT_EQ(IniFile::Load(folder / "a.ini")->Get("S", "k"), "v");
  // The mode of the file read, for rules such as Project1.ini's 0600.
  for (const mode_t permissions : {0600, 0640}) {
    // chmod is not subject to the umask, so the file has exactly these bits.
    ASSERT_EQ(chmod((folder / "a.ini").c_str(), permissions), 0);
    mode_t mode = 0;
    ASSERT_TRUE(IniFile::Load(folder / "a.ini", &mode));
    // st_mode carries the file type beside the permissions, so a caller that tests permissions has
    // to mask it.
    EXPECT_EQ(mode, S_IFREG | permissions);
  }
  // ENOENT comes from open itself. The folder and the FIFO do open, and Load sets their errno
  // after looking at the type.
  const struct {
    std::filesystem::path path;
    int error;
  } refused[] = {{folder / "fifo.ini", EINVAL}, {folder, EISDIR}, {folder / "none", ENOENT}};
  for (const auto& file : refused) {
    EXPECT_FALSE(IniFile::Load(file.path)) << file.path;
    // errno has to be read straight after Load; another library call placed between the two could
    // overwrite it.
    EXPECT_EQ(errno, file.error) << file.path;
  }
}

}  // namespace
}  // namespace base
