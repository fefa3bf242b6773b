// Time from starting Project1 until its window is shown on an X display, and the resident memory
// then. Run under Xvfb: DISPLAY=:99 startup_bench PATH/TO/Project1
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/stats.h"

extern char** environ;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: DISPLAY=:N %s PATH/TO/Project1\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "startup_bench: cannot open the X display; run it under Xvfb\n");
    return 2;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XFlush(display);

  std::vector<double> samples;
  long resident = 0;
  for (int run = 0; run < 15; ++run) {
    pid_t pid = 0;
    char* child_argv[] = {argv[1], nullptr};
    auto start = bench::Clock::now();
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
      std::perror("startup_bench: posix_spawn");
      return 1;
    }
    bool shown = WaitForForm1(display, 10000);
    double elapsed = bench::Milliseconds(bench::Clock::now() - start);
    usleep(300 * 1000);  // let it settle before reading its memory
    resident = std::max(resident, bench::ResidentKiB(pid));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!shown) {
      std::fprintf(stderr, "startup_bench: the window \"Form1\" was not shown within 10 s\n");
      return 1;
    }
    if (run > 0) samples.push_back(elapsed);  // the first run warms the disk cache
  }
  bench::PrintLatency("Project1 start until its window is shown", samples, 300);
  std::printf("%-44s %8.1f MiB (target <= 60 MiB: %s)\n", "Project1 resident memory, window shown",
              static_cast<double>(resident) / 1024.0, resident <= 60L * 1024 ? "met" : "MISSED");
  XCloseDisplay(display);
  return 0;
}
