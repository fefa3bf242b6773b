// A client process for bench::RunCycles (kReused): logs in once as each name given, so that the
// engine keeps their salted passwords, says it is ready and waits for the start; then runs cycles
// through the names in turn until the stop file appears. Every cycle, the first ones too, holds
// one of the shared tokens, so that no more clients than there are tokens run at once. Writes to
// the samples file, as doubles, its processor seconds over the timed cycles and then the latency of
// each timed cycle (milliseconds).
//
//   cycle_client PATH SEMAPHORES STOP_FILE SAMPLES_FILE NAME...
// SEMAPHORES is the prefix of three named semaphores: .tokens, .ready and .go.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cycles.h"
#include "bench/stats.h"
#include "engine/ace.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: cycle_client PATH SEMAPHORES STOP SAMPLES NAME...\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string prefix = argv[2];
  sem_t* tokens = sem_open((prefix + ".tokens").c_str(), 0);
  sem_t* ready = sem_open((prefix + ".ready").c_str(), 0);
  sem_t* go = sem_open((prefix + ".go").c_str(), 0);
  if (tokens == SEM_FAILED || ready == SEM_FAILED || go == SEM_FAILED) {
    std::perror("cycle_client: sem_open");
    return 1;
  }
  auto take = [](sem_t* semaphore) {
    while (sem_wait(semaphore) != 0) {
    }
  };
  const std::string stop = argv[3];
  const std::vector<std::string> names(argv + 5, argv + argc);
  for (const std::string& name : names) {
    take(tokens);
    bench::Cycle(path, name, ADS_REMOTE_SERVER);
    sem_post(tokens);
  }
  sem_post(ready);
  take(go);

  std::vector<double> samples = {0};  // its processor time first, once known
  const double cpu_before = bench::CpuSeconds(RUSAGE_SELF);
  for (size_t i = 0;; ++i) {
    take(tokens);
    if (access(stop.c_str(), F_OK) == 0) {
      sem_post(tokens);
      break;
    }
    auto begin = bench::Clock::now();
    bench::Cycle(path, names[i % names.size()], ADS_REMOTE_SERVER);
    samples.push_back(bench::Milliseconds(bench::Clock::now() - begin));
    sem_post(tokens);
  }
  samples.front() = bench::CpuSeconds(RUSAGE_SELF) - cpu_before;
  std::ofstream(argv[4], std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(double)));
  return 0;
}
