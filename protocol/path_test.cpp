/*
 * Checks how client paths are parsed, resolved below a base folder and opened, against a real
 * folder tree on disk. The parsing tests are plain tables of input and expected fields. The others
 * build a fresh tree with links leading inside, outside and nowhere, then compare the path that
 * comes back, or the error code when a path is refused. The tree needs a case-sensitive file
 * system, since one test puts two names differing only in case side by side.
 */
#include "protocol/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "protocol/codes.h"
#include "protocol/error.h"
#include "testsupport/scratch_folder.h"

namespace fs = std::filesystem;
using Kind = ace::ParsedPath::Kind;

namespace {

// Rows are filled by position, so the field order matters. The dictionary flag is not compared
// here; NamesDictionaryTest covers it.
struct ParseCase {
  std::string text;
  Kind kind;
  char drive;
  std::string host;
  unsigned short port;
  std::string share;
  std::vector<std::string> components;
};

TEST(ParsePathTest, Forms) {
  // A broken server part costs only host and port: for "\\srv:65536\s" the port exceeds 65535, so
  // both are cleared, yet "s" is still taken as the share. Nothing is trimmed, so a leading space
  // before "D:" makes the path relative.
  const ParseCase cases[] = {
      {"D:\\LANTERN\\COMPANY\\BRAMBLE.ADD",
       Kind::kDrive,
       'D',
       "",
       0,
       "",
       {"LANTERN", "COMPANY", "BRAMBLE.ADD"}},
      {"d:/x//y/./z\\", Kind::kDrive, 'D', "", 0, "", {"x", "y", "z"}},
      {"D:", Kind::kDrive, 'D', "", 0, "", {}},
      {"\\\\srv\\share\\a\\B.ADD", Kind::kUnc, 0, "srv", 0, "share", {"a", "B.ADD"}},
      {"//srv/share/a", Kind::kUnc, 0, "srv", 0, "share", {"a"}},
      {"\\\\srv:7000\\share", Kind::kUnc, 0, "srv", 7000, "share", {}},
      {"\\\\[::1]:6262\\D\\x", Kind::kUnc, 0, "::1", 6262, "D", {"x"}},
      {"\\\\[fe80::1]\\s", Kind::kUnc, 0, "fe80::1", 0, "s", {}},
      // Broken server parts leave the host empty.
      {"\\\\srv:0\\s", Kind::kUnc, 0, "", 0, "s", {}},
      {"\\\\srv:65536\\s", Kind::kUnc, 0, "", 0, "s", {}},
      {"\\\\srv:7x\\s", Kind::kUnc, 0, "", 0, "s", {}},
      {"\\\\srv:\\s", Kind::kUnc, 0, "", 0, "s", {}},
      {"\\\\[::1\\s", Kind::kUnc, 0, "", 0, "s", {}},
      {"\\\\\\s", Kind::kUnc, 0, "", 0, "s", {}},
      {"/srv/data/x.add", Kind::kAbsolute, 0, "", 0, "", {"srv", "data", "x.add"}},
      {"\\a\\..\\b", Kind::kAbsolute, 0, "", 0, "", {"a", "..", "b"}},
      {"rel\\x", Kind::kRelative, 0, "", 0, "", {"rel", "x"}},
      {" D:\\x ", Kind::kRelative, 0, "", 0, "", {" D:", "x "}},
      {"1:\\x", Kind::kRelative, 0, "", 0, "", {"1:", "x"}},
      {"", Kind::kRelative, 0, "", 0, "", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    ace::ParsedPath parsed = ace::ParsePath(c.text);
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.drive, c.drive);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.share, c.share);
    EXPECT_EQ(parsed.components, c.components);
  }
}

// Only the last four characters of the last non-empty component count: "my.address" ends in
// "ress", while the trailing slash of "/x/b.add/" adds no component.
TEST(NamesDictionaryTest, LastComponentDecides) {
  EXPECT_TRUE(ace::NamesDictionary("D:\\x\\BRAMBLE.ADD"));
  EXPECT_TRUE(ace::NamesDictionary("/x/b.add/"));
  EXPECT_TRUE(ace::NamesDictionary("b.Add"));
  EXPECT_FALSE(ace::NamesDictionary("/x/my.address"));
  EXPECT_FALSE(ace::NamesDictionary("/x/X.ADD/tables"));
  EXPECT_FALSE(ace::NamesDictionary(""));
}

class ResolveBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = top_ / "root";
    fs::create_directories(root_ / "Lantern" / "Company");
    std::ofstream(root_ / "Lantern" / "Company" / "Bramble.ADD") << "x";
    fs::create_directories(top_ / "outside");
    std::ofstream(top_ / "outside" / "secret.add") << "x";
    fs::create_directory_symlink(top_ / "outside", root_ / "out");
    fs::create_directory_symlink(root_ / "Lantern", root_ / "in");
    // A relative target is resolved from the folder holding the link, so the two ".." lead from
    // root/Lantern to the folder above root.
    fs::create_symlink("../../outside/secret.add", root_ / "Lantern" / "up.add");
    // The target is never created, so the link itself exists but following it finds nothing.
    fs::create_symlink(top_ / "outside" / "later.add", root_ / "dangling.add");
  }

  // Must stay declared before top_, whose initializer reads it.
  const testsupport::ScratchFolder scratch_{"ace_path_test"};
  const fs::path top_ = scratch_.path();
  fs::path root_;
};

TEST_F(ResolveBelowTest, MatchesEachComponentIgnoringAsciiCase) {
  EXPECT_EQ(ace::ResolveBelow(root_, {"LANTERN", "company", "BRAMBLE.add"}, false),
            root_ / "Lantern" / "Company" / "Bramble.ADD");
  // A missing component is kept as written, and so is everything after it.
  EXPECT_EQ(ace::ResolveBelow(root_, {"lantern", "NoSuch", "X.ADD"}, false),
            root_ / "Lantern" / "NoSuch" / "X.ADD");
  // Non-ASCII letters are not folded.
  EXPECT_EQ(ace::ResolveBelow(root_, {"lantern", "ÇOMPANY"}, false), root_ / "Lantern" / "ÇOMPANY");
}

TEST_F(ResolveBelowTest, ExactCaseWinsOverOtherCase) {
  fs::create_directory(root_ / "lantern");
  EXPECT_EQ(ace::ResolveBelow(root_, {"lantern"}, false), root_ / "lantern");
  // Neither entry matches exactly and both fold to "lantern"; the smaller name wins, and 'L' sorts
  // before 'l' in ASCII.
  EXPECT_EQ(ace::ResolveBelow(root_, {"LANTERN"}, false), root_ / "Lantern");
}

TEST_F(ResolveBelowTest, DotDotStepsUpLexicallyAndStopsAtBaseWhenFree) {
  // The ".." cuts the walk back to root/Lantern, and the second "company" is then matched afresh.
  EXPECT_EQ(ace::ResolveBelow(root_, {"lantern", "company", "..", "company"}, false),
            root_ / "Lantern" / "Company");
  // With no component left to drop, an unconfined ".." does nothing; the same input with confine
  // set would throw.
  EXPECT_EQ(ace::ResolveBelow(root_, {"..", "..", "lantern"}, false), root_ / "Lantern");
}

TEST_F(ResolveBelowTest, ConfinedPathsInsideAreServed) {
  EXPECT_EQ(ace::ResolveBelow(root_, {}, true), root_);
  EXPECT_EQ(ace::ResolveBelow(root_, {"lantern", "..", "lantern", "company", "bramble.add"}, true),
            root_ / "Lantern" / "Company" / "Bramble.ADD");
  // A symbolic link that stays inside the root is followed.
  EXPECT_EQ(ace::ResolveBelow(root_, {"IN", "company", "bramble.add"}, true),
            root_ / "in" / "Company" / "Bramble.ADD");
  // Missing files inside the root are for the caller to report as not found.
  EXPECT_EQ(ace::ResolveBelow(root_, {"lantern", "missing", "x.add"}, true),
            root_ / "Lantern" / "missing" / "x.add");
  // However long, a path inside stays inside.
  std::vector<std::string> deep(10000, "folder");
  // Each component adds seven characters, "/folder". Only the first is looked up on disk: once it
  // is missing the rest cannot exist, so the 70000 added characters never reach a system call that
  // would reject their length.
  EXPECT_EQ(ace::ResolveBelow(root_, deep, true).string().size(),
            root_.string().size() + deep.size() * 7);
}

// A folder's listing is kept across lookups (by every thread) while the folder stays unchanged;
// a change to it is seen at the next lookup.
TEST_F(ResolveBelowTest, KeptListingsFollowChangesToTheirFolder) {
  // A listing taken within a second of its folder's last change is not kept, so the folder is aged
  // first; otherwise the loop below would not exercise the cache.
  const timespec an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, root_.c_str(), an_hour_ago, 0), 0);
  for (int lookup = 0; lookup < 2; ++lookup) {
    EXPECT_EQ(ace::ResolveBelow(root_, {"LANTERN"}, true), root_ / "Lantern");
    EXPECT_EQ(ace::ResolveBelow(root_, {"NEWER"}, true), root_ / "NEWER");
  }
  // Adding an entry updates the folder's modification time, which is part of the cache key, so the
  // old listing no longer matches.
  fs::create_directory(root_ / "Newer");
  EXPECT_EQ(ace::ResolveBelow(root_, {"NEWER"}, true), root_ / "Newer");
  fs::remove(root_ / "Newer");
  EXPECT_EQ(ace::ResolveBelow(root_, {"NEWER"}, true), root_ / "NEWER");
}

TEST_F(ResolveBelowTest, ConfinedEscapesAreRefusedWithoutNamingTheRoot) {
  // The third row would end inside the root again, but is refused as soon as ".." climbs above it.
  // For "out/missing.add" the existing part is the link "out", whose real location is outside.
  // "DANGLING.ADD" is refused for the link alone, since its target might appear later.
  const std::vector<std::vector<std::string>> escapes = {
      {".."},
      {"..", "outside", "secret.add"},
      {"lantern", "..", "..", "root", "lantern"},
      {"out", "secret.add"},
      {"OUT"},
      {"out", "missing.add"},
      {"lantern", "up.add"},
      {"in", "up.add"},
      {"DANGLING.ADD"},
  };
  for (const auto& components : escapes) {
    SCOPED_TRACE(testing::PrintToString(components));
    try {
      ace::ResolveBelow(root_, components, true);
      ADD_FAILURE() << "not refused";
    } catch (const ace::Error& e) {
      EXPECT_EQ(e.code(), ace::code::kNotServed);
      // Searching for the parent of the root also catches a message that reveals where a link
      // leads.
      EXPECT_EQ(std::string(e.what()).find(top_.string()), std::string::npos) << e.what();
    }
  }
}

// A server's root refuses every link; a user's own folder follows them, one at the end to the
// folder that holds its target (where a dictionary's journal lies).
TEST_F(ResolveBelowTest, OpenBeneathRefusesOrFollowsLinks) {
  struct Case {
    std::string relative;
    ace::Links links;
    int error;
    fs::path holder;  // the folder opened, when the open succeeds
    std::string name;
  };
  // In "in/up.add" the parent link leads to Lantern; up.add is then read as a link, its folder
  // opened from there, and the name becomes "secret.add". The dangling link is followed too, so it
  // fails with ENOENT, not ELOOP.
  const Case cases[] = {
      {"Lantern/Company/Bramble.ADD", ace::Links::kRefuse, 0, root_ / "Lantern" / "Company",
       "Bramble.ADD"},
      {"Lantern/up.add", ace::Links::kRefuse, ELOOP, {}, {}},
      {"out/secret.add", ace::Links::kFollow, 0, top_ / "outside", "secret.add"},
      {"in/up.add", ace::Links::kFollow, 0, top_ / "outside", "secret.add"},
      {"dangling.add", ace::Links::kFollow, ENOENT, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    ace::OpenedEntry opened;
    ASSERT_EQ(ace::OpenBeneath(root_, c.relative, c.links, &opened), c.error);
    if (c.error != 0) continue;
    struct stat folder {
    }, expected{};
    ASSERT_EQ(fstat(opened.folder.get(), &folder), 0);
    ASSERT_EQ(stat(c.holder.c_str(), &expected), 0);
    // The result holds a descriptor, not a path, so the folder is identified by its inode number.
    EXPECT_EQ(folder.st_ino, expected.st_ino);
    EXPECT_EQ(opened.name, c.name);
    EXPECT_TRUE(opened.entry.valid() && S_ISREG(opened.status.st_mode));
  }
}

TEST_F(ResolveBelowTest, ComponentWithSeparatorIsRefused) {
  // The ".." check compares whole components, so one carrying separators would slip past it; the
  // refusal therefore applies with or without confine.
  for (bool confine : {false, true}) {
    try {
      ace::ResolveBelow(root_, {"lantern/../../outside"}, confine);
      ADD_FAILURE() << "not refused";
    } catch (const ace::Error& e) {
      EXPECT_EQ(e.code(), ace::code::kInvalidArgument);
    }
  }
}

}  // namespace
