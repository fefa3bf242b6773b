// The README's settings examples, each loaded exactly as written there by the program that reads
// it, so that the manual cannot drift from the code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/settings.h"
#include "dictserver/config.h"
#include "engine/settings.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// The text of every ```ini block of the file, in order.
std::vector<std::string> IniBlocks(const fs::path& markdown) {
  // A file that cannot be opened gives no lines and so an empty list, which the counts at the end
  // of the test turn into a failure.
  std::ifstream in(markdown);
  std::vector<std::string> blocks;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // The opening line must match exactly; with a trailing blank the block would be skipped. The
    // closing line only has to begin with the three backquotes.
    if (!inside && line == "```ini") {
      inside = true;
      blocks.emplace_back();
    } else if (inside && line.rfind("```", 0) == 0) {
      inside = false;
    } else if (inside) {
      // getline strips the line end, so it is put back to keep the block as written.
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

// Picks the program for each block by the section it contains: [Connection] for the window,
// [Remote] for the engine, and otherwise the dictionary server. A new kind of example therefore
// ends up with the server unless a branch is added.
TEST(Readme, EverySettingsExampleLoadsAsWritten) {
  const testsupport::ScratchFolder scratch("readme_settings_test");
  const fs::path& dir = scratch.path();
  const fs::path file = dir / "example.ini";
  const std::vector<std::string> blocks = IniBlocks(fs::path(PROJECT1_SOURCE_DIR) / "README.md");
  int project1 = 0, engine = 0, server = 0;
  for (const std::string& block : blocks) {
    SCOPED_TRACE(block);
    std::ofstream(file) << block;
    // Without the private mode ReadLogin would drop the password and set Problem.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (block.find("[Connection]") != std::string::npos) {
      ++project1;
      const project1::Login login = project1::ReadLogin(file);
      EXPECT_EQ(login.Problem, "");
      EXPECT_EQ(login.Username, "demo");
      // Two login examples share this branch: a plain password, and one whose outer blanks,
      // semicolon and quote must survive parsing.
      EXPECT_TRUE(login.Password.view() == "demo-password" ||
                  login.Password.view() == "  blanks, ; and \" kept  ")
          << login.Password.view();
    } else if (block.find("[Remote]") != std::string::npos) {
      ++engine;
      const ace::Settings settings = ace::LoadSettingsFrom(file);
      EXPECT_EQ(settings.drives, (std::map<char, std::string>{{'D', "/srv/data/d"}}));
      EXPECT_EQ(settings.remote_port, 6262);
      EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(5));
      EXPECT_EQ(settings.reply_timeout, std::chrono::seconds(5));
    } else {
      ++server;
      std::vector<std::string> errors;
      const dictserver::Config config = dictserver::LoadConfig(file, &errors);
      // The example's root folder is not on this machine; nothing else may be wrong.
      std::vector<std::string> expected;
      const std::string folder = "/srv/dictionaries/d";
      // On a machine that does have the folder, no error at all is expected.
      if (!fs::exists(folder)) {
        std::string missing = file.string();
        missing.append(": [Roots] D = \"")
            .append(folder)
            .append("\" does not exist (No such file or directory); create the folder (mkdir -p ")
            .append(folder)
            .append(") or correct the path");
        expected.push_back(missing);
      }
      EXPECT_EQ(errors, expected);
      EXPECT_EQ(config.listen, "0.0.0.0");
      EXPECT_EQ(config.port, 6262);
      // Asserted, since the lines below dereference it.
      ASSERT_TRUE(config.tls);
      EXPECT_EQ(config.tls->certificate, "/etc/dictserver/server.pem");
      EXPECT_EQ(config.tls->key, "/etc/dictserver/server.key");
    }
  }
  // Guards against a loop that checked nothing, and against an example added or lost unnoticed:
  // the README has to hold four blocks, two of them logins.
  EXPECT_EQ(project1, 2);
  EXPECT_EQ(engine, 1);
  EXPECT_EQ(server, 1);
}

}  // namespace
