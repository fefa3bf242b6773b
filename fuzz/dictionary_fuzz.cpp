// Fuzzes opening a dictionary file that holds arbitrary bytes, and reading its users.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "fuzz/scratch.h"

namespace {

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  // O_TRUNC matters because all inputs share one path: 10 bytes written after 100 must leave a
  // file of 10, not the old tail.
  const base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || write(fd.get(), data, size) != static_cast<ssize_t>(size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchFolder("dictionary_fuzz") / "FUZZ.ADD";
  WriteFile(path, data, size);
  // Only dictionary::Error is an accepted outcome; another exception type escapes and ends the
  // run. The first call that throws skips those after it.
  try {
    dictionary::Dictionary dictionary = dictionary::Dictionary::OpenReadOnly(path);
    dictionary.FindUser("bob");
    dictionary.VerifierFor("nobody");
    dictionary.ListUsers();
  } catch (const dictionary::Error&) {
  }
  return 0;
}
