// spin SECONDS: keeps one CPU busy for SECONDS of the monotonic clock, then
// exits 0; a load beside a case, as a build on the same machine would be.
// It only spins: it makes no system call but the clock's, and gives the CPU
// up only when the scheduler takes it.

#include <cstdio>

#include "seconds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: spin SECONDS\n", stderr);
    return 2;
  }
  const double end = SecondsFromNow(argv[1]);
  while (Now() < end) {
  }
  return 0;
}
