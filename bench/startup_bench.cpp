// Time from starting Project1 until its window is shown on an X display, beside a plain Qt window
// with the same two widgets (plain_window), the two started in turn; and Project1's resident memory
// once shown. Run under Xvfb: DISPLAY=:99 startup_bench PATH/TO/Project1 PATH/TO/plain_window
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/floor.h"
#include "bench/stats.h"

extern char** environ;

namespace {

constexpr int kPairs = 20;

bool IsForm1(Display* display, Window window) {
  char* name = nullptr;
  bool match = XFetchName(display, window, &name) && name && std::strcmp(name, "Form1") == 0;
  if (name) XFree(name);
  return match;
}

// Waits for a top-level window titled "Form1" to be mapped; false after timeout_ms.
bool WaitForForm1(Display* display, int timeout_ms) {
  auto deadline = bench::Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (bench::Clock::now() < deadline) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && IsForm1(display, event.xmap.window)) return true;
    }
    usleep(200);
  }
  return false;
}

// Starts program, waits for its window and stops it at once; returns the time until the window
// was shown and the processor time the program took (until stopped, which was then). With
// resident, lets the program settle and reads its resident memory first. Exits when no window is
// shown.
bench::Sample TimeStart(Display* display, char* program, long* resident) {
  pid_t pid = 0;
  char* child_argv[] = {program, nullptr};
  const double cpu_before = bench::CpuSeconds(RUSAGE_CHILDREN);
  const auto start = bench::Clock::now();
  if (posix_spawn(&pid, program, nullptr, nullptr, child_argv, environ) != 0) {
    std::perror("startup_bench: posix_spawn");
    std::exit(1);
  }
  const bool shown = WaitForForm1(display, 10000);
  bench::Sample sample;
  sample.wall_ms = bench::Milliseconds(bench::Clock::now() - start);
  if (shown && resident != nullptr) {
    usleep(300 * 1000);  // let it settle before reading its memory
    *resident = bench::ResidentKiB(pid);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  sample.cpu_ms = 1000 * (bench::CpuSeconds(RUSAGE_CHILDREN) - cpu_before);
  if (!shown) {
    std::fprintf(stderr, "startup_bench: %s showed no window \"Form1\" within 10 s\n", program);
    std::exit(1);
  }
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: DISPLAY=:N %s PATH/TO/Project1 PATH/TO/plain_window\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "startup_bench: cannot open the X display; run it under Xvfb\n");
    return 2;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XFlush(display);

  long resident = 0;
  TimeStart(display, argv[1], &resident);  // also warms the disk cache
  TimeStart(display, argv[2], nullptr);
  const bench::Paired paired =
      bench::TimePaired([&] { return TimeStart(display, argv[1], nullptr); },
                        [&] { return TimeStart(display, argv[2], nullptr); }, kPairs);
  std::printf(
      "From start until the window is shown: processor time, wall time in brackets; %d pairs, "
      "each timed in turn.\n",
      kPairs);
  bench::PrintPaired("Project1 start until its window is shown", paired,
                     "a plain Qt window, same two widgets", 1.2);
  std::printf("%-42s %9.1f MiB (target <= 60 MiB: %s)\n", "Project1 resident memory, shown",
              static_cast<double>(resident) / 1024.0, bench::Verdict(resident <= 60L * 1024));
  XCloseDisplay(display);
  return 0;
}
