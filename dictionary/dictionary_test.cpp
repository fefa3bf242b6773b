/*
 * Exercises the dictionary through its public calls against real files in a scratch folder. Tests
 * build a dictionary with Create and OpenForUpdate, then reopen it by path or descriptor, so that
 * what they check has been through the file. Damage and foreign content are made behind the
 * class's back, by plain SQLite or by overwriting bytes, and the refusals are judged by error kind
 * and text. Folder listings and file bytes taken before and after a call show whether it left a
 * trace. A few fixed expected values pin how made-up verifiers and counts are derived, because
 * separate servers must agree on them.
 */
#include "dictionary/dictionary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "dictionary/unknown_users.h"
#include "testsupport/files.h"
#include "testsupport/interrupted_change.h"
#include "testsupport/planted.h"
#include "testsupport/scratch_folder.h"

namespace dictionary {
namespace {

namespace fs = std::filesystem;

using testsupport::InterruptChange;
using testsupport::Plant;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Returns bare entry names in a set, so two listings compare equal whatever order the folder
// yields them in. Tests take one before and one after a call to catch a journal or temporary file
// left behind.
std::set<std::string> FolderListing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The kind of the Error that fn throws; fails the test if it throws none.
ErrorKind KindOf(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const Error& e) {
    if (message != nullptr) *message = e.what();
    return e.kind();
  }
  // ADD_FAILURE marks the test failed but does not leave it, so a value must still be returned;
  // kIo here means nothing more. An exception of another type is not caught and passes through to
  // the caller.
  ADD_FAILURE() << "no dictionary::Error thrown";
  return ErrorKind::kIo;
}

// Runs statements through SQLite directly, past the checks of Dictionary, so that it can make
// files Dictionary refuses. sqlite3_open creates a file that does not exist, which the "foreign
// SQLite" row relies on. A failed ASSERT here leaves only this function, not the test that called
// it.
void Sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // EXPECT rather than ASSERT: a failing statement is reported and the connection is still closed
  // below.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// GoogleTest builds a new fixture object for each test, so each has a scratch folder of its own
// and can reuse the same file names.
class DictionaryTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }

  // A dictionary with one user, alice, whose password is "alice's password".
  std::string MakeDictionary(const std::string& name = "COMPANY.ADD") {
    std::string path = PathOf(name);
    Dictionary::Create(path);
    // The temporary Dictionary is destroyed at the end of this statement, so the change is
    // finished and the file closed before the path is handed out.
    Dictionary::OpenForUpdate(path).AddUser("alice", "alice's password");
    return path;
  }

  // Must stay declared before folder_: members are initialised in order of declaration, and
  // folder_ is taken from this one.
  const testsupport::ScratchFolder scratch_{"dictionary_test"};
  const std::string folder_ = scratch_.path().string();
};

TEST_F(DictionaryTest, KeepsUsersCaseInsensitively) {
  std::string path = PathOf("COMPANY.ADD");
  Dictionary::Create(path);
  {
    // The enclosing block closes this writer before the file is reopened, so the checks below read
    // what reached the file.
    Dictionary dictionary = Dictionary::OpenForUpdate(path);
    dictionary.AddUser("carol", "pw carol");
    dictionary.AddUser("Alice", "pw alice");
    dictionary.AddUser("Bob", "pw bob");
    dictionary.SetPassword("ALICE", "new pw alice");
    dictionary.DeleteUser("bOB");
  }
  Dictionary dictionary = Dictionary::OpenReadOnly(path);
  // carol was added first, so this order comes from sorting. "Alice" keeps the spelling it was
  // added with although its password was set as "ALICE", and deleting "bOB" removed "Bob".
  EXPECT_EQ(dictionary.ListUsers(), (std::vector<std::string>{"Alice", "carol"}));
  std::optional<scram::Verifier> alice = dictionary.FindUser("aLiCe");
  ASSERT_TRUE(alice.has_value());
  EXPECT_TRUE(scram::VerifyPassword(*alice, "new pw alice"));
  EXPECT_FALSE(scram::VerifyPassword(*alice, "pw alice"));
  EXPECT_FALSE(dictionary.FindUser("bob").has_value());
  // A name is matched as data. Were it pasted into the SQL text, the condition in it would hold
  // for every row and a user would be found.
  EXPECT_FALSE(dictionary.FindUser("alice' OR '1'='1").has_value());
}

TEST_F(DictionaryTest, MockSecretIsItsOwnAndOutlivesChanges) {
  std::string path = MakeDictionary();
  std::string secret = Dictionary::OpenReadOnly(path).MockSecret();
  EXPECT_EQ(secret.size(), kMockSecretSize);
  EXPECT_NE(Dictionary::OpenReadOnly(MakeDictionary("OTHER.ADD")).MockSecret(), secret);
  {
    Dictionary dictionary = Dictionary::OpenForUpdate(path);
    dictionary.AddUser("bob", "pw bob");
    dictionary.SetPassword("alice", "new pw alice");
    dictionary.DeleteUser("bob");
    // Read through the writer that has just added, altered and deleted users; the check after the
    // block repeats it on a newly opened file.
    EXPECT_EQ(dictionary.MockSecret(), secret);
  }
  EXPECT_EQ(Dictionary::OpenReadOnly(path).MockSecret(), secret);
}

TEST_F(DictionaryTest, UnknownUsersGetAStableMadeUpVerifierThatNoPasswordOpens) {
  std::string path = MakeDictionary();
  Dictionary dictionary = Dictionary::OpenReadOnly(path);
  scram::Verifier alice = dictionary.VerifierFor("ALICE");
  // A user the dictionary holds gets the stored verifier, found case-insensitively, and not a
  // made-up one.
  EXPECT_EQ(alice.salt, dictionary.FindUser("alice")->salt);
  EXPECT_TRUE(scram::VerifyPassword(alice, "alice's password"));

  scram::Verifier eve = dictionary.VerifierFor("eve");
  EXPECT_TRUE(scram::IsWellFormed(eve));
  // Another connection and another letter case give the same salt, so it depends on nothing kept
  // in the first Dictionary object. The next two checks show what it does depend on: the name and
  // the dictionary's own secret.
  EXPECT_EQ(eve.salt, Dictionary::OpenReadOnly(path).VerifierFor("EVE").salt);
  EXPECT_NE(eve.salt, dictionary.VerifierFor("mallory").salt);
  EXPECT_NE(eve.salt,
            Dictionary::OpenReadOnly(MakeDictionary("OTHER.ADD")).VerifierFor("eve").salt);
  EXPECT_FALSE(scram::VerifyPassword(eve, "alice's password"));
  EXPECT_FALSE(scram::VerifyPassword(eve, ""));

  // Servers of other versions that serve the same file must make up the same verifier, or the
  // difference would tell which names exist: HMAC-SHA-256(secret, label NUL lower-case name),
  // as computed apart from this code.
  scram::Verifier known = MadeUpVerifier("a secret of the dictionary", "Nobody", 4096);
  EXPECT_EQ(known.salt, "OKMwLBQDcLG9AbtsK6G1uQ==");
  EXPECT_EQ(known.stored_key, "U77P36QpOxWXlWXhTxWeb9FurHXBOUdXN4aDge6HsgY=");
  EXPECT_EQ(known.server_key, "6vepAowvtziV+VucGSvJAWS8dOZBCcav1OAg6DCMOWY=");
  // The count is passed through as given; choosing one for an unknown name is the work of
  // IterationTally, tested further down.
  EXPECT_EQ(known.iterations, 4096u);
}

TEST_F(DictionaryTest, RefusesBadChanges) {
  std::string path = MakeDictionary();
  Dictionary dictionary = Dictionary::OpenForUpdate(path);
  std::string message;
  EXPECT_EQ(KindOf([&] { dictionary.AddUser("ALICE", "other"); }, &message),
            ErrorKind::kAlreadyExists);
  // The texts say what is wrong; the command that helps is the tool's to add.
  EXPECT_EQ(message.find("dictadmin"), std::string::npos) << message;
  EXPECT_EQ(KindOf([&] { dictionary.SetPassword("nobody", "pw"); }, &message),
            ErrorKind::kNoSuchUser);
  EXPECT_EQ(message.find("dictadmin"), std::string::npos) << message;
  EXPECT_EQ(KindOf([&] { dictionary.DeleteUser("nobody"); }), ErrorKind::kNoSuchUser);
  EXPECT_EQ(KindOf([&] { dictionary.AddUser("", "pw"); }), ErrorKind::kInvalidArgument);
  EXPECT_EQ(KindOf([&] { dictionary.AddUser("a\nb", "pw"); }), ErrorKind::kInvalidArgument);
  EXPECT_EQ(KindOf([&] { dictionary.AddUser("dave", ""); }), ErrorKind::kInvalidArgument);
  // The escape ends at "p", which is no hexadecimal digit, so the password holds one control
  // character. Its leading "bad" is what the next check searches for, to show that the text does
  // not quote the password.
  EXPECT_EQ(KindOf([&] { dictionary.SetPassword("alice", "bad\x01pw"); }, &message),
            ErrorKind::kInvalidArgument);
  EXPECT_EQ(message.find("bad"), std::string::npos) << message;
  // None of the refused calls above may have left a partial change: the list and alice's password
  // are as they were made.
  EXPECT_EQ(dictionary.ListUsers(), std::vector<std::string>{"alice"});
  EXPECT_TRUE(scram::VerifyPassword(*dictionary.FindUser("alice"), "alice's password"));

  // The file's owner may write it, as the open writer shows, so the refusal below comes from how
  // this Dictionary was opened and not from the file's mode.
  Dictionary reader = Dictionary::OpenReadOnly(path);
  EXPECT_EQ(KindOf([&] { reader.AddUser("erin", "pw"); }), ErrorKind::kPermissionDenied);
}

TEST_F(DictionaryTest, CreateMakesAPrivateFileAtomically) {
  std::string path = MakeDictionary();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. A user has been added since Create, so this also shows that
  // a change keeps the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path).find("alice's password"), std::string::npos);
  // Neither the creation nor the change that followed leaves a temporary file or journal in the
  // folder.
  EXPECT_EQ(FolderListing(folder_), std::set<std::string>{"COMPANY.ADD"});

  std::string before = ReadFile(path);
  EXPECT_EQ(KindOf([&] { Dictionary::Create(path); }), ErrorKind::kAlreadyExists);
  EXPECT_EQ(ReadFile(path), before);
  // The folder "missing" does not exist and must not be made on the way; the listing below would
  // show it.
  EXPECT_EQ(KindOf([&] { Dictionary::Create(PathOf("missing/X.ADD")); }), ErrorKind::kNotFound);
  EXPECT_EQ(FolderListing(folder_), std::set<std::string>{"COMPANY.ADD"});
}

TEST_F(DictionaryTest, ReadingLeavesTheFileExactlyAsItWas) {
  std::string path = MakeDictionary();
  // The link is made before the listing is taken, so that the listings compared later differ only
  // by what reading adds.
  fs::create_symlink(path, PathOf("LINK.ADD"));
  std::string bytes = ReadFile(path);
  std::set<std::string> listing = FolderListing(folder_);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  for (const std::string& name : {path, PathOf("LINK.ADD")}) {
    Dictionary dictionary = Dictionary::OpenReadOnly(name);
    EXPECT_TRUE(scram::VerifyPassword(*dictionary.FindUser("alice"), "alice's password"));
    EXPECT_EQ(dictionary.ListUsers().size(), 1u);
    EXPECT_EQ(FolderListing(folder_), listing);  // no journal, -wal or -shm, even while open
  }
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(path), bytes);
  // Both parts of the time are compared, since a rewrite within the same second changes only the
  // nanoseconds.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(FolderListing(folder_), listing);
}

// "file:..." is a URI to SQLite; a dictionary may still be called that.
TEST_F(DictionaryTest, RelativePathThatLooksLikeAUri) {
  // The current folder belongs to the whole process, so it is put back at the end for the tests
  // that run after this one.
  fs::path previous = fs::current_path();
  fs::current_path(folder_);
  // Taken as a URI, this would name an in-memory database and no such file would appear. The
  // listing at the end therefore expects the whole text, query part included, as a file name.
  Dictionary::Create("file:odd.ADD?mode=memory");
  Dictionary::OpenForUpdate("file:odd.ADD?mode=memory").AddUser("alice", "pw");
  EXPECT_EQ(Dictionary::OpenReadOnly("file:odd.ADD?mode=memory").ListUsers().size(), 1u);
  fs::current_path(previous);
  EXPECT_EQ(FolderListing(folder_), std::set<std::string>{"file:odd.ADD?mode=memory"});
}

// One row of the table of bad files. The same kind is expected from opening for reading and from
// opening for changes.
struct BadFile {
  const char* name;
  ErrorKind expected;
  // Makes the bad file at path, given a good dictionary at good.
  void (*make)(const std::string& path, const std::string& good);
};

// Damages the header of the b-tree page in the middle of the file.
void CorruptMiddle(const std::string& path, const std::string& good) {
  std::string bytes = ReadFile(good);
  size_t page = 4096, pages = bytes.size() / page;
  // With two pages or more, pages / 2 is at least 1, so the first page, which holds the SQLite
  // header, is never hit. With 5 pages the damage starts at 2 * 4096 = 8192.
  ASSERT_GE(pages, 2u);
  // Replaces 64 bytes by 64 others, so the file keeps its size and cannot be refused for its
  // length.
  bytes.replace(pages / 2 * page, 64, 64, '\xff');
  WriteFile(path, bytes);
}

// Each row makes its own file and leaves the good one unchanged, so rows can be added or reordered
// freely.
const BadFile kBadFiles[] = {
    {"missing", ErrorKind::kNotFound, [](const std::string&, const std::string&) {}},
    {"folder", ErrorKind::kNotAFile,
     [](const std::string& path, const std::string&) { fs::create_directory(path); }},
    {"FIFO", ErrorKind::kNotAFile,
     [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
    {"device", ErrorKind::kNotAFile,
     [](const std::string& path, const std::string&) { fs::create_symlink("/dev/null", path); }},
    {"empty", ErrorKind::kNotADictionary,
     [](const std::string& path, const std::string&) { WriteFile(path, ""); }},
    {"text", ErrorKind::kNotADictionary,
     [](const std::string& path, const std::string&) { WriteFile(path, "[Drives]\nD = /srv\n"); }},
    {"foreign SQLite", ErrorKind::kNotADictionary,
     [](const std::string& path, const std::string&) {
       // The table name and user_version match ours, but the application id stays 0, which marks
       // the file as another program's. WAL mode is set because an ordinary read of such a file
       // creates -wal and -shm files, which the folder listing would show.
       Sql(path,
           "CREATE TABLE users (name TEXT); PRAGMA user_version = 1;"
           "PRAGMA journal_mode = WAL;");
     }},
    {"newer schema", ErrorKind::kNotADictionary,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       // The application id is still ours; only the version differs from kSchemaVersion. That
       // makes the file one this code does not know, not a damaged one.
       Sql(path, "PRAGMA user_version = 2");
     }},
    {"no users table", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       // The header still says the file is ours, so a missing table counts as damage and not as a
       // foreign file.
       Sql(path, "DROP TABLE users");
     }},
    // Planted in a served folder, each would have a reader run code, or read without end.
    {"users an endless view", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       ASSERT_TRUE(Plant(path));
     }},
    {"users a view of one huge row", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       // Creating a view does not run its SELECT, so making this file is cheap. A reader that ran
       // it would be asked for one value of 500,000,000 characters, where kMaxValueBytes is
       // 65,536; a limit on the number of rows would not help.
       Sql(path,
           "DROP TABLE users; CREATE VIEW users (name, salt, iterations, stored_key, server_key)"
           " AS SELECT printf('%.*c', 500000000, 'x'), '', 4096, '', ''");
     }},
    {"a trigger", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       // Both tables stay as they should be; the extra schema object alone is reason to refuse the
       // file.
       Sql(path, "CREATE TRIGGER wipe AFTER INSERT ON users BEGIN DELETE FROM settings; END");
     }},
    {"a column of another type", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       // Here iterations is TEXT. The new table is empty, so the refusal cannot come from a badly
       // formed row.
       Sql(path,
           "DROP TABLE users; CREATE TABLE users (name TEXT PRIMARY KEY COLLATE NOCASE,"
           " salt TEXT NOT NULL, iterations TEXT NOT NULL, stored_key TEXT NOT NULL,"
           " server_key TEXT NOT NULL) STRICT, WITHOUT ROWID");
     }},
    {"a name of 100 kB", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       // Copies alice's verifier, so only the name is wrong: 100,000 bytes, above both
       // kMaxUserNameBytes and kMaxValueBytes.
       Sql(path,
           "INSERT INTO users SELECT printf('%.*c', 100000, 'x'), salt, iterations, stored_key,"
           " server_key FROM users");
     }},
    {"no mock secret", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       Sql(path, "DELETE FROM settings WHERE name = 'mock_secret'");
     }},
    {"short mock secret", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       fs::copy_file(good, path);
       // One byte where kMockSecretSize asks for 32: the entry is there, but its length is wrong.
       Sql(path, "UPDATE settings SET value = x'00' WHERE name = 'mock_secret'");
     }},
    {"truncated in header", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       // A SQLite header is 100 bytes, with user_version at offset 60 and the application id at
       // 68, so 50 bytes hold neither. The signature at the start survives, and the file is
       // expected to count as damaged, unlike the empty one.
       WriteFile(path, ReadFile(good).substr(0, 50));
     }},
    {"truncated by half", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       std::string bytes = ReadFile(good);
       WriteFile(path, bytes.substr(0, bytes.size() / 2));
     }},
    {"truncated to one page", ErrorKind::kDamaged,
     [](const std::string& path, const std::string& good) {
       // The first page is whole, header included, so the file still looks like ours; what is
       // missing are the pages after it.
       WriteFile(path, ReadFile(good).substr(0, 4096));
     }},
    {"corrupt in the middle", ErrorKind::kDamaged, CorruptMiddle},
};

TEST_F(DictionaryTest, RefusesBadFilesAndLeavesThemAlone) {
  std::string good = MakeDictionary("GOOD.ADD");
  for (const BadFile& bad : kBadFiles) {
    SCOPED_TRACE(bad.name);
    std::string path = PathOf(std::string(bad.name) + ".ADD");
    bad.make(path, good);
    // Taken after the bad file is made, so it includes that file and any difference later comes
    // from the opens.
    std::set<std::string> listing = FolderListing(folder_);
    // Only regular files are read: reading the FIFO would block, and the missing file and the
    // folder have no bytes to compare. The "device" link leads to /dev/null, which is not regular
    // either.
    std::string bytes = fs::is_regular_file(path) ? ReadFile(path) : "";
    std::string message;
    // Lists the users as well as opening, because opening does not read every page and some damage
    // shows only when the rows are read.
    EXPECT_EQ(KindOf([&] { Dictionary::OpenReadOnly(path).ListUsers(); }, &message), bad.expected);
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_EQ(message.find("dictadmin"), std::string::npos) << message;
    EXPECT_EQ(KindOf([&] { Dictionary::OpenForUpdate(path).ListUsers(); }), bad.expected);
    EXPECT_EQ(FolderListing(folder_), listing);
    if (!bytes.empty()) {
      EXPECT_EQ(ReadFile(path), bytes);
    }
  }
}

// Opening reads a few pages whatever the size; damage elsewhere shows where a user is read, and
// in the full check.
TEST_F(DictionaryTest, CheckFindsDamageThatOpeningDoesNotRead) {
  std::string path = MakeDictionary();
  // n yields 1 to 2000 and users holds only alice, so the join adds user1 to user2000, each with a
  // copy of her verifier: 2001 users in all.
  Sql(path,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
      " INSERT INTO users SELECT 'user' || i, salt, iterations, stored_key, server_key"
      " FROM users, n");
  // Shows that the enlarged file is sound, so that what Check() finds later comes from the page
  // overwritten below.
  EXPECT_EQ(Dictionary::OpenReadOnly(path).Check(), std::vector<std::string>{});
  std::string bytes = ReadFile(path);
  const size_t page = 4096;
  // Ensures the tree is large enough that the third page from the end lies far from the pages an
  // open reads.
  ASSERT_GT(bytes.size(), 40 * page);
  bytes.replace(bytes.size() - 3 * page, page, page, '\xff');  // a leaf far from "alice"
  WriteFile(path, bytes);

  Dictionary dictionary = Dictionary::OpenReadOnly(path);
  EXPECT_TRUE(scram::VerifyPassword(*dictionary.FindUser("alice"), "alice's password"));
  std::vector<std::string> damage = dictionary.Check();
  EXPECT_FALSE(damage.empty());
  // A listing has to pass the damaged page, and must then fail rather than return the users it
  // could read.
  EXPECT_EQ(KindOf([&] { dictionary.ListUsers(); }), ErrorKind::kDamaged);
  // A damaged entry found in a login is damage, never an unknown user.
  for (int i = 1; i <= 2000; ++i) {
    // Names stored on intact pages return normally, so a call that does not throw is no failure;
    // only the kind of an error is checked.
    try {
      dictionary.VerifierFor("user" + std::to_string(i));
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kDamaged);
    }
  }
}

TEST_F(DictionaryTest, InterruptedChangeIsReportedAndRecoveredToTheLastCommit) {
  std::string path = MakeDictionary();
  ASSERT_TRUE(InterruptChange(path));
  // Taken after the interruption, so it includes the journal, which the refused read must leave in
  // place.
  std::set<std::string> listing = FolderListing(folder_);
  std::string message;
  EXPECT_EQ(KindOf([&] { Dictionary::OpenReadOnly(path); }, &message), ErrorKind::kInterrupted);
  EXPECT_NE(message.find(path), std::string::npos) << message;
  EXPECT_EQ(FolderListing(folder_), listing);  // a reader leaves the journal for a writer

  // Returns true because there was a change to roll back; the second call returns false because
  // the first has removed the journal.
  EXPECT_TRUE(Dictionary::Recover(path));
  EXPECT_EQ(FolderListing(folder_), std::set<std::string>{"COMPANY.ADD"});
  EXPECT_FALSE(Dictionary::Recover(path));
  Dictionary dictionary = Dictionary::OpenReadOnly(path);
  EXPECT_EQ(dictionary.ListUsers(), std::vector<std::string>{"alice"});
  EXPECT_EQ(dictionary.Check(), std::vector<std::string>{});

  // Opening for a change recovers too.
  ASSERT_TRUE(InterruptChange(path));
  Dictionary::OpenForUpdate(path).AddUser("bob", "pw bob");
  EXPECT_EQ(Dictionary::OpenReadOnly(path).ListUsers(), (std::vector<std::string>{"alice", "bob"}));
}

// What is read is the file that was opened, whatever its name leads to by then.
TEST_F(DictionaryTest, ReadsTheOpenedFileNotItsName) {
  std::string path = MakeDictionary();
  std::string other = PathOf("OTHER.ADD");
  Dictionary::Create(other);
  Dictionary::OpenForUpdate(other).AddUser("mallory", "pw");
  // O_PATH gives a descriptor that serves only to locate entries, which is all openat needs. Both
  // descriptors are declared before the Dictionary that reads through them and so stay open while
  // it does.
  const base::UniqueFd folder(open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const base::UniqueFd file(
      openat(folder.get(), "COMPANY.ADD", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // The path now leads to the dictionary that holds mallory. The first file has lost its name but
  // lives on through the open descriptor, so a reader that went back to the path would list the
  // wrong user.
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(Dictionary::OpenReadOnly(OpenedFile{folder.get(), file.get(), "COMPANY.ADD", path})
                .ListUsers(),
            std::vector<std::string>{"alice"});
}

// Unknown names are offered each count its users have, as often as they have it, and each name the
// same count every time: a user with a count of their own is not singled out by it.
TEST_F(DictionaryTest, UnknownNamesAreOfferedTheUsersCountsAsOftenAsTheyHaveThem) {
  std::string path = MakeDictionary();
  {
    Dictionary dictionary = Dictionary::OpenForUpdate(path);
    // With alice at the default count, two of the three users have 5000 and one has
    // kDefaultIterations.
    dictionary.AddUser("bob", "pw", 5000);
    dictionary.AddUser("carol", "pw", 5000);
  }
  Dictionary dictionary = Dictionary::OpenReadOnly(path);
  // A second Dictionary on the same file, so equal counts cannot come from something the first one
  // remembered.
  Dictionary again = Dictionary::OpenReadOnly(path);
  std::map<unsigned, int> offered;
  for (int i = 0; i < 300; ++i) {
    const unsigned count = dictionary.VerifierFor("nobody" + std::to_string(i)).iterations;
    EXPECT_EQ(again.VerifierFor("NOBODY" + std::to_string(i)).iterations, count);
    ++offered[count];
  }
  // Only the two counts that users have are ever offered, never one in between.
  EXPECT_EQ(offered.size(), 2u);
  // Two thirds of 300 names is 200, and 160 to 240 is accepted. Choosing evenly between the two
  // counts would give about 150, which falls outside.
  EXPECT_NEAR(offered[5000], 200, 40);  // two users in three: over five deviations apart
  EXPECT_EQ(dictionary.VerifierFor("alice").iterations, scram::kDefaultIterations);

  // Servers of other versions draw alike: the first 8 bytes of HMAC-SHA-256(secret, "iterations"
  // NUL lower-case name), big-endian, modulo the users, into the counts in ascending order.
  IterationTally tally;
  // An empty tally has no users to draw from, so the default count is returned.
  EXPECT_EQ(tally.For("a secret of the dictionary", "Nobody"), scram::kDefaultIterations);
  // The larger count is added first to show that the order of adding does not matter. In ascending
  // order 4096 takes position 0 and 20000 positions 1 to 3, so of the 4 users draw 3 gives 20000
  // and draw 0 gives 4096.
  tally.Add(20000, 3);
  tally.Add(4096);
  EXPECT_EQ(tally.For("a secret of the dictionary", "Nobody"), 20000u);  // draw 3 of 4
  EXPECT_EQ(tally.For("a secret of the dictionary", "eve"), 4096u);      // draw 0 of 4
}

// Names that cannot be told apart on a screen, or that no text shows plainly, are refused.
TEST_F(DictionaryTest, RefusesNamesThatHideCharacters) {
  // The "overlong slash" literal is split in two because a hexadecimal escape takes in every digit
  // that follows, and the "a" of "alice" is one. Its first two bytes spell "/" in a longer form
  // than UTF-8 allows.
  const struct {
    const char* name;
    std::string user;
    // A part of the error text that must be present, so that a name refused for some other reason
    // does not pass.
    const char* says;
  } kNames[] = {
      {"zero-width space", "ali\u200bce", "U+200B"},
      {"byte-order mark", "\ufeffalice", "U+FEFF"},
      {"right-to-left override", "alice\u202e", "U+202E"},
      {"isolate", "\u2066alice", "U+2066"},
      {"word joiner", "al\u2060ice", "U+2060"},
      {"C1 control", "alice\u0085", "U+0085"},
      {"tab", "ali\tce", "U+0009"},
      {"invalid UTF-8", "alic\xe9", "not valid UTF-8"},
      {"overlong slash",
       "\xc0\xaf"
       "alice",
       "not valid UTF-8"},
      {"surrogate", "\xed\xa0\x80", "not valid UTF-8"},
      {"too long", std::string(kMaxUserNameBytes + 1, 'a'), "longer than"},
  };
  std::string path = MakeDictionary();
  Dictionary dictionary = Dictionary::OpenForUpdate(path);
  for (const auto& bad : kNames) {
    SCOPED_TRACE(bad.name);
    std::string message;
    EXPECT_EQ(KindOf([&] { dictionary.AddUser(bad.user, "pw"); }, &message),
              ErrorKind::kInvalidArgument);
    EXPECT_NE(message.find(bad.says), std::string::npos) << message;
  }
  dictionary.AddUser("J\u00f6rg \u5f20\u4f1f", "pw");  // letters of any script are names
  // Exactly kMaxUserNameBytes is accepted, while the table's last row, one byte longer, is
  // refused: the bound is inclusive.
  dictionary.AddUser(std::string(kMaxUserNameBytes, 'b'), "pw");
  // alice and the two names just added; none of the refused names was stored.
  EXPECT_EQ(dictionary.ListUsers().size(), 3u);
}

TEST_F(DictionaryTest, UnreadableFileIsPermissionDenied) {
  std::string path = MakeDictionary();
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Tries a real open instead of asking for the user id, since what matters is whether the
  // permission bits hold this process back. GTEST_SKIP leaves the test at once.
  if (base::UniqueFd(open(path.c_str(), O_RDONLY)).valid()) {
    GTEST_SKIP() << "this user reads files whatever their permission bits (root)";
  }
  EXPECT_EQ(KindOf([&] { Dictionary::OpenReadOnly(path); }), ErrorKind::kPermissionDenied);
  EXPECT_EQ(KindOf([&] { Dictionary::OpenForUpdate(path); }), ErrorKind::kPermissionDenied);
}

}  // namespace
}  // namespace dictionary
