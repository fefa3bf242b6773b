// Test support: waiting for the event a test needs rather than for a guessed time. Each wait has
// a limit, so that an event that never comes fails the test instead of hanging it; none waits
// longer than its event takes. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// How long a wait lasts at most unless a test says otherwise.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);

// Looks at done until it holds or limit has passed (every few milliseconds, for states that
// nothing announces); true when it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Waits until file holds text, woken by each write to the file's folder (inotify); true when it
// came within limit.
bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds limit = kWaitLimit);

// Waits until the peers of the connected TCP sockets fds on this machine have read every byte
// sent to them (their receive queues, as the kernel shows them, are empty); true when they have
// within limit.
bool WaitUntilPeersHaveRead(const std::vector<int>& fds,
                            std::chrono::milliseconds limit = kWaitLimit);

}  // namespace testsupport
