// A process that computes one PBKDF2 (the floor's, at the default iteration count) and exits: the
// least a new process per check can cost, which dictcheck_bench times beside dictcheck.
#include "bench/floor.h"

int main() {
  bench::FloorPbkdf2("a password", "sixteen byte slt", 4096);
  return 0;
}
