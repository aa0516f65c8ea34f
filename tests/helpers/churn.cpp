// churn SECONDS: short processes that come and go, forty at a time, each
// left a zombie for about 20 ms before it is reaped, until SECONDS of the
// monotonic clock have passed; then exits 0. It makes /proc's listing of
// tasks change under a reader; it cannot say when any one task is seen.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "seconds.h"

namespace {

constexpr int kAtOnce = 40;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: churn SECONDS\n", stderr);
    return 2;
  }
  const double end = SecondsFromNow(argv[1]);
  const timespec pause = {0, 20L * 1000 * 1000};
  while (Now() < end) {
    pid_t kids[kAtOnce];
    int count = 0;
    for (; count < kAtOnce; ++count) {
      kids[count] = fork();
      if (kids[count] == 0) _exit(0);
      if (kids[count] < 0) break;  // out of processes: reap and go on
    }
    nanosleep(&pause, nullptr);
    for (int i = 0; i < count; ++i) waitpid(kids[i], nullptr, 0);
  }
  return 0;
}
