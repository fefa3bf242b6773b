// The main of every test program: GoogleTest's, with a runtime folder of the program's own.
// Qt, when XDG_RUNTIME_DIR is not set, makes one in the temporary folder and never removes it;
// this one goes when the program ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "testsupport/scratch_folder.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::optional<testsupport::ScratchFolder> runtime;  // mode 0700, as Qt requires
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    runtime.emplace("runtime");
    setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
  }
  return RUN_ALL_TESTS();
}
