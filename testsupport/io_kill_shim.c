/* Test support, preloaded into a tool (LD_PRELOAD): kills the process with SIGKILL, as a crash or
 * a power loss would end it, at its Nth write or sync call, N taken from $KILL_AT_IO (unset or 0:
 * never). A test runs a change with N = 1, 2, ... to stop it at every point where it reaches the
 * disk. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

static void CountAndMaybeDie(void) {
  static long calls = 0;
  const char* limit = getenv("KILL_AT_IO");
  if (limit != NULL && ++calls == atol(limit)) raise(SIGKILL);
}

static void* Real(const char* name) { return dlsym(RTLD_NEXT, name); }

ssize_t write(int fd, const void* data, size_t size) {
  CountAndMaybeDie();
  return ((ssize_t(*)(int, const void*, size_t))Real("write"))(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  CountAndMaybeDie();
  return ((ssize_t(*)(int, const void*, size_t, off_t))Real("pwrite"))(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  CountAndMaybeDie();
  return ((ssize_t(*)(int, const void*, size_t, off64_t))Real("pwrite64"))(fd, data, size, offset);
}

int fsync(int fd) {
  CountAndMaybeDie();
  return ((int (*)(int))Real("fsync"))(fd);
}

int fdatasync(int fd) {
  CountAndMaybeDie();
  return ((int (*)(int))Real("fdatasync"))(fd);
}
