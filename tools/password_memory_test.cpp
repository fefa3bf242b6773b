// Where a password lies in the tools' memory while a connect waits for the server: read from a
// login file (as dictcheck --login-file and Project1 read it) and from standard input (as
// dictcheck --password-stdin reads it), it must be found only in its holders, the reader's
// Secret and the engine's, and not in buffers left behind on the way (the file's text, the
// parser's lines, stdio's buffer). The test reads its own memory through /proc/self/mem, every
// writable region of /proc/self/maps, and never holds the password whole itself: it makes each
// byte when it is needed, so that the search adds no copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "base/secret.h"
#include "base/unique_fd.h"
#include "engine/ace.h"
#include "testsupport/loopback_socket.h"
#include "tools/read_password.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPasswordSize = 200;

// The i-th byte of the password, a letter; computed one at a time, never held as a whole.
char PasswordByte(size_t i) { return static_cast<char>('A' + (i * 7 + 3) % 26); }

// Writes the password to fd a byte at a time, so that no buffer of this test holds it.
void WritePassword(int fd) {
  for (size_t i = 0; i < kPasswordSize; ++i) {
    const char byte = PasswordByte(i);
    ASSERT_EQ(write(fd, &byte, 1), 1);
  }
}

bool IsPasswordAt(const char* bytes) {
  for (size_t i = 0; i < kPasswordSize; ++i) {
    if (bytes[i] != PasswordByte(i)) return false;
  }
  return true;
}

// The addresses at which the password lies in this process's writable memory, read through
// /proc/self/mem. The scratch buffer that the memory is read into is left out of the search.
std::vector<uintptr_t> PlacesHoldingThePassword() {
  constexpr size_t kChunk = 1 << 20;
  // A mapping of its own, so that it can be left out of the search. An anonymous mapping takes
  // no file: its descriptor is -1 by the rule of mmap(2), which cppcheck's posix library does
  // not know.
  const int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
  // cppcheck-suppress invalidFunctionArg
  void* mapping = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, anonymous, -1, 0);
  auto* scratch = static_cast<char*>(mapping);
  EXPECT_NE(mapping, MAP_FAILED);
  if (scratch == MAP_FAILED) return {};
  const auto scratch_begin = reinterpret_cast<uintptr_t>(scratch);
  const uintptr_t scratch_end = scratch_begin + kChunk;
  const base::UniqueFd memory(open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  std::vector<uintptr_t> places;
  auto search = [&](uintptr_t begin, uintptr_t end) {
    // Chunks overlap by a password less a byte, so that none is missed at a chunk's edge.
    for (uintptr_t at = begin; at + kPasswordSize <= end; at += kChunk - kPasswordSize + 1) {
      const ssize_t got = pread(memory.get(), scratch, std::min<uintptr_t>(kChunk, end - at),
                                static_cast<off_t>(at));
      if (got < static_cast<ssize_t>(kPasswordSize)) continue;
      for (size_t i = 0; i + kPasswordSize <= static_cast<size_t>(got); ++i) {
        if (IsPasswordAt(scratch + i)) places.push_back(at + i);
      }
    }
  };
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, name;
    fields >> range >> permissions >> offset >> device >> inode >> name;
    if (permissions.size() < 2 || permissions[1] != 'w' || name == "[vvar]") continue;
    const uintptr_t begin = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
    const uintptr_t end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
    search(begin, std::min(end, std::max(begin, scratch_begin)));
    search(std::max(begin, std::min(end, scratch_end)), end);
  }
  munmap(scratch, kChunk);
  return places;
}

class PasswordMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory and shadows of their own";
#endif
    const char* temporary = getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
        "/password_memory_test.XXXXXX";
    root_ = mkdtemp(pattern.data());
    std::ofstream(root_ / "ace.ini") << "[Remote]\nReplyTimeout = 10\n";
    setenv("ACE_SETTINGS", (root_ / "ace.ini").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ACE_SETTINGS");
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Connects with password to a server on 127.0.0.1 that accepts and never answers, and returns
  // where the password lies while the engine waits for the answer.
  std::vector<uintptr_t> PlacesWhileAConnectWaits(const base::Secret& password) {
    const testsupport::LoopbackSocket server(testsupport::LoopbackSocket::kListening);
    const std::string path = "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\D\\DATA.ADD";
    std::thread connect([&] {
      ADSHANDLE handle = 0;
      AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, "bob", password.c_str(), 0, &handle);
    });
    // The engine waits once its offer of TLS has come: the password has been handed over by then.
    pollfd listening{server.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&listening, 1, 10000), 1);
    base::UniqueFd engine(accept(server.fd(), nullptr, nullptr));
    pollfd request{engine.get(), POLLIN, 0};
    EXPECT_EQ(poll(&request, 1, 10000), 1);
    std::vector<uintptr_t> places = PlacesHoldingThePassword();
    shutdown(engine.get(), SHUT_RDWR);  // the engine's connect ends at once
    connect.join();
    return places;
  }

  fs::path root_;
};

TEST_F(PasswordMemoryTest, FromALoginFileOnlyItsHoldersKeepThePassword) {
  const fs::path file = root_ / "Project1.ini";
  {
    const base::UniqueFd out(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const std::string before = "[Connection]\nUsername = bob\nPassword = ";
    ASSERT_EQ(write(out.get(), before.data(), before.size()), static_cast<ssize_t>(before.size()));
    WritePassword(out.get());
    ASSERT_EQ(write(out.get(), "\n", 1), 1);
  }
  const project1::Login login = project1::ReadLogin(file);
  ASSERT_EQ(login.Password.size(), kPasswordSize) << login.Problem;
  const std::vector<uintptr_t> places = PlacesWhileAConnectWaits(login.Password);
  EXPECT_LE(places.size(), 2u);
  EXPECT_NE(
      std::find(places.begin(), places.end(), reinterpret_cast<uintptr_t>(login.Password.data())),
      places.end());
}

TEST_F(PasswordMemoryTest, FromStandardInputOnlyItsHoldersKeepThePassword) {
  base::PipeEnds input = base::MakePipe();
  ASSERT_TRUE(input.read.valid());
  WritePassword(input.write.get());
  ASSERT_EQ(write(input.write.get(), "\n", 1), 1);
  input.write.reset();
  const base::UniqueFd saved_stdin(dup(STDIN_FILENO));
  ASSERT_EQ(dup2(input.read.get(), STDIN_FILENO), STDIN_FILENO);
  base::Secret password = tools::ReadPassword("", /*confirm=*/false);
  dup2(saved_stdin.get(), STDIN_FILENO);
  ASSERT_EQ(password.size(), kPasswordSize);
  const std::vector<uintptr_t> places = PlacesWhileAConnectWaits(password);
  EXPECT_LE(places.size(), 2u);
  EXPECT_NE(std::find(places.begin(), places.end(), reinterpret_cast<uintptr_t>(password.data())),
            places.end());
}

}  // namespace
