// A lookup on its own, as a file thread runs it: what it answers for a folder and a dictionary,
// and that a lookup called off before it runs (its session ended) does no file work.
#include "dictserver/opening.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "protocol/codes.h"
#include "protocol/path.h"

namespace dictserver {
namespace {

namespace fs = std::filesystem;

// Whether anything in the folder that watch (an inotify descriptor) watches was opened since the
// last call.
bool Opened(int watch) {
  char events[4096];
  bool opened = false;
  while (read(watch, events, sizeof events) > 0) opened = true;
  return opened;
}

class LookUpTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "opening_test.XXXXXX").string();
    folder_ = fs::path(mkdtemp(pattern.data()));
    fs::create_directory(folder_ / "tables");
    dictionary::Dictionary::Create((folder_ / "D.ADD").string());
    dictionary::Dictionary::OpenForUpdate((folder_ / "D.ADD").string()).AddUser("bob", "pw");
    roots_.emplace(std::vector<Root>{{"D", fs::canonical(folder_)}});
  }
  void TearDown() override { fs::remove_all(folder_); }

  // What a lookup of path answers, once it has (a dictionary's users are read on a thread of
  // their own).
  LookupAnswer Answer(const std::string& path) {
    std::promise<LookupAnswer> answered;
    LookUp(*roots_, path, ace::ParsePath(path), "bob",
           std::make_shared<PendingLookup>(
               [&](const LookupAnswer& found) { answered.set_value(found); }));
    return answered.get_future().get();
  }

  fs::path folder_;
  std::optional<Roots> roots_;
};

TEST_F(LookUpTest, AnswersWhatThePathNamesUnlessCalledOff) {
  base::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(inotify_add_watch(watch.get(), folder_.c_str(), IN_OPEN), 0);
  bool answered = false;
  auto called_off = std::make_shared<PendingLookup>([&](const LookupAnswer&) { answered = true; });
  called_off->CallOff();
  LookUp(*roots_, "D:\\D.ADD", ace::ParsePath("D:\\D.ADD"), "bob", called_off);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(Opened(watch.get()));

  LookupAnswer folder = Answer("D:\\tables");
  EXPECT_FALSE(folder.failure.has_value()) << folder.failure->text;
  EXPECT_FALSE(folder.verifier.has_value());
  LookupAnswer login = Answer("D:\\D.ADD");
  ASSERT_FALSE(login.failure.has_value()) << login.failure->text;
  EXPECT_TRUE(login.verifier.has_value());
  EXPECT_TRUE(Opened(watch.get()));
  LookupAnswer missing = Answer("D:\\NONE.ADD");
  ASSERT_TRUE(missing.failure.has_value());
  EXPECT_EQ(missing.failure->code, ace::code::kNotFound) << missing.failure->text;
}

}  // namespace
}  // namespace dictserver
