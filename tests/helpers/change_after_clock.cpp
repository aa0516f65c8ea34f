// change_after_clock, a library preloaded into the program under test
// (LD_PRELOAD), with CHANGE_AFTER_CLOCK set to a path PREFIX: right after
// the program's first reading of a real-time clock, fine or coarse, it
// appends a byte to the file PREFIX0, a change made at once after that
// moment. Where the file's change time comes out later than the time the
// reading returned (a tick of the clock that file systems stamp from went
// by in between), the clock is read again and PREFIX1 appended to, and so
// on, up to PREFIX19: the change then falls in the tick of the reading.
// Each file is looked at once, so that no later stamp of it is made finer
// for having been looked at. Other readings of clocks pass through.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using ClockGetTime = int (*)(clockid_t, struct timespec*);

std::atomic<bool> g_done{false};

constexpr int kTries = 20;

bool NotAfter(const struct timespec& time, const struct timespec& limit) {
  return time.tv_sec < limit.tv_sec ||
         (time.tv_sec == limit.tv_sec && time.tv_nsec <= limit.tv_nsec);
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  static const ClockGetTime real =
      reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const char* prefix = std::getenv("CHANGE_AFTER_CLOCK");
  if (prefix == nullptr ||
      (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE) ||
      g_done.exchange(true)) {
    return real(clock, time);
  }
  int result = 0;
  for (int i = 0; i < kTries; ++i) {
    result = real(clock, time);
    char name[4096];
    std::snprintf(name, sizeof name, "%s%d", prefix, i);
    const int fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) break;
    const bool written = write(fd, "x", 1) == 1;
    close(fd);
    struct stat status {};
    if (!written || stat(name, &status) != 0 ||
        NotAfter(status.st_ctim, *time)) {
      break;
    }
  }
  return result;
}
