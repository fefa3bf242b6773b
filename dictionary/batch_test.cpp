// Writing many users at once: Dictionary::PutUsers and MakeVerifiers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/make_verifiers.h"
#include "testsupport/scratch_folder.h"

namespace dictionary {
namespace {

namespace fs = std::filesystem;

// Gives each test a new dictionary holding one user, "Alice", so that a batch can both change a
// known user and add new ones.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_ + "/COMPANY.ADD";
    Dictionary::Create(path_);
    // The temporary Dictionary is gone at the end of this statement, before a test opens the same
    // path.
    Dictionary::OpenForUpdate(path_).AddUser("Alice", "old password");
  }
  // Must stay above folder_: members are initialised in the order they are declared, and folder_
  // takes its path from this one.
  const testsupport::ScratchFolder scratch_{"batch_test"};
  const std::string folder_ = scratch_.path().string();
  std::string path_;
};

TEST_F(BatchTest, AddsNewUsersAndChangesKnownOnesInOneGo) {
  std::vector<scram::Verifier> verifiers = MakeVerifiers({"pw-alice", "pw-bob", "pw-carol"}, 4096);
  Dictionary dictionary = Dictionary::OpenForUpdate(path_);
  // "ALICE" matches the stored "Alice" whatever the case, so three entries give a result of 2:
  // only the added users count. The list below shows that the stored spelling is kept.
  EXPECT_EQ(dictionary.PutUsers(
                {{"ALICE", verifiers[0]}, {"bob", verifiers[1]}, {"carol", verifiers[2]}}),
            2u);
  EXPECT_EQ(dictionary.ListUsers(), (std::vector<std::string>{"Alice", "bob", "carol"}));
  EXPECT_TRUE(scram::VerifyPassword(*dictionary.FindUser("alice"), "pw-alice"));
  EXPECT_FALSE(scram::VerifyPassword(*dictionary.FindUser("alice"), "old password"));
  EXPECT_TRUE(scram::VerifyPassword(*dictionary.FindUser("bob"), "pw-bob"));
  EXPECT_TRUE(scram::VerifyPassword(*dictionary.FindUser("carol"), "pw-carol"));
}

TEST_F(BatchTest, RefusesABadBatchWholeAndNamesTheEntry) {
  const scram::Verifier good = scram::MakeVerifier("pw");
  scram::Verifier malformed = good;
  malformed.stored_key = "not base64";
  // Serves as a mark of Alice's verifier: had a refused batch replaced it with good, the salt
  // would differ.
  const std::string alice_salt = Dictionary::OpenReadOnly(path_).FindUser("alice")->salt;
  struct Case {
    std::vector<UserEntry> users;
    // Entries are counted from 1. In the third case "BOB" repeats "bob" in another case, and the
    // later of the two is named. Apart from the single-entry batch, valid entries come before the
    // bad one, so a batch written piece by piece would leave traces.
    std::string error;
  } cases[] = {
      {{{"bob", good}, {"", good}}, "entry 2 of the batch: the user name is empty"},
      {{{"bob", good}, {"a\tb", good}}, "entry 2 of the batch: the user name holds a control"},
      {{{"alice", good}, {"bob", good}, {"BOB", good}}, "entry 3 of the batch: user \"BOB\""},
      {{{"bob", malformed}}, "entry 1 of the batch: the verifier of user \"bob\""},
  };
  // Opened once for all cases, so each also shows that the object still works after the refusals
  // before it.
  Dictionary dictionary = Dictionary::OpenForUpdate(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      dictionary.PutUsers(c.users);
      ADD_FAILURE() << "batch taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kInvalidArgument);
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // Run after each refusal: no "bob" was added, and Alice, whom the third batch would have
    // changed, is as before.
    EXPECT_EQ(dictionary.ListUsers(), std::vector<std::string>{"Alice"});
    EXPECT_EQ(dictionary.FindUser("alice")->salt, alice_salt);
  }
}

TEST(MakeVerifiers, NamesTheFirstRefusedPasswordByPositionOnly) {
  std::vector<std::string_view> passwords(40, "fine password");
  // Two entries are bad, at 23 and 31, and the lower index must be reported however the work is
  // shared out. The index counts from 0, and the message must not repeat the password's text.
  passwords[23] = "bad\x01secret";
  passwords[31] = "";
  try {
    MakeVerifiers(passwords, 4096);
    ADD_FAILURE() << "batch taken";
  } catch (const RefusedPassword& e) {
    EXPECT_EQ(e.index(), 23u);
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
  std::vector<size_t> progress;
  // The callback adds to a plain vector without a lock, so this relies on its calls not
  // overlapping. Only the last value, the full count of 2, is fixed by the test.
  std::vector<scram::Verifier> verifiers =
      MakeVerifiers({"one", "two"}, 4096, [&](size_t done) { progress.push_back(done); });
  ASSERT_EQ(verifiers.size(), 2u);
  EXPECT_TRUE(scram::VerifyPassword(verifiers[0], "one"));
  EXPECT_TRUE(scram::VerifyPassword(verifiers[1], "two"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 2u);
}

// While it lives, no new thread of this process can start: each would need a stack larger than the
// machine's memory.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 2 to the power 44 bytes is 16 TiB of stack. std::thread uses the process's default
    // attributes, so it asks for this size too.
    pthread_attr_setstacksize(&huge, size_t{1} << 44);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  // A copy would restore and destroy the same saved attributes a second time.
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  ~NoNewThreads() {
    // Puts the old default back before its saved copy is destroyed; otherwise later tests in this
    // process could start no threads.
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(MakeVerifiers, CallingThreadDoesTheWorkWhenNoThreadStarts) {
  const NoNewThreads no_new_threads;
  // Checks that the condition really holds: the expected system_error is swallowed and the test
  // goes on, while a thread that does start makes the test skip, as it would prove nothing.
  try {
    std::thread([] {}).join();
    GTEST_SKIP() << "this system starts a thread of any stack size";
  } catch (const std::system_error&) {
  }
  // Must return both verifiers in the order of the passwords, without an exception, though no
  // helper thread can start.
  std::vector<scram::Verifier> verifiers = MakeVerifiers({"one", "two"}, 4096);
  ASSERT_EQ(verifiers.size(), 2u);
  EXPECT_TRUE(scram::VerifyPassword(verifiers[0], "one"));
  EXPECT_TRUE(scram::VerifyPassword(verifiers[1], "two"));
}

}  // namespace
}  // namespace dictionary
