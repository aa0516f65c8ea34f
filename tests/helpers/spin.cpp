// spin SECONDS: keeps one CPU busy for SECONDS of the monotonic clock, then
// exits 0; a load beside a case, as a build on the same machine would be.
// It only spins: it makes no system call but the clock's, and gives the CPU
// up only when the scheduler takes it.

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: spin SECONDS\n", stderr);
    return 2;
  }
  const double end = Now() + std::strtod(argv[1], nullptr);
  while (Now() < end) {
  }
  return 0;
}
