// change_after_clock, a library preloaded into the program under test
// (LD_PRELOAD), that acts on the program's readings of the real-time
// clocks, fine and coarse, as the environment asks:
// - CHANGE_AFTER_CLOCK=PREFIX: right after the first reading of the coarse
//   clock that is no earlier than the program's first reading of the fine
//   one (where the program waits for the coarse clock to reach the moment
//   it took on the fine one, the reading that sees it reached), it appends
//   a byte to the file PREFIX0, a change made at once after that moment.
//   Where the file's change time comes out later than the time the reading
//   returned (a tick went by in between), the clock is read again and
//   PREFIX1 appended to, and so on, up to PREFIX19: the change then falls
//   in the tick of the reading.
// - CHANGE_BEFORE_CLOCK=FILE: right before the program's first reading, it
//   appends a byte to FILE, a change made at once before that moment; where
//   the coarse clock has left the tick of the file's change time by then,
//   it appends again, up to 20 times: the change then falls in the tick of
//   the reading.
// - CHANGE_ON_WATCH=FILE: right after the program's first inotify watch is
//   added, it appends a byte to FILE, a change made once the watch shows;
//   the first scan must count it, whatever tick it falls in.
// - CLOCK_BEHIND=SECONDS: every reading returns a time that many seconds
//   (a decimal fraction allowed) earlier, as if the clock of the file
//   systems' server ran that far ahead of the program's.
// Each file it changes is looked at once, so that no later stamp of it is
// made finer for having been looked at. Other clocks pass through.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using ClockGetTime = int (*)(clockid_t, struct timespec*);

std::atomic<int> g_readings{0};
std::atomic<bool> g_fine_seen{false};
std::atomic<bool> g_after_done{false};
struct timespec g_fine = {};

constexpr int kTries = 20;

bool NotAfter(const struct timespec& time, const struct timespec& limit) {
  return time.tv_sec < limit.tv_sec ||
         (time.tv_sec == limit.tv_sec && time.tv_nsec <= limit.tv_nsec);
}

bool Before(const struct timespec& time, const struct timespec& limit) {
  return time.tv_sec < limit.tv_sec ||
         (time.tv_sec == limit.tv_sec && time.tv_nsec < limit.tv_nsec);
}

ClockGetTime Real() {
  static const ClockGetTime real =
      reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

// Appends a byte to name; with status, stats it after. False if either
// fails.
bool Append(const char* name, struct stat* status) {
  const int fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, "x", 1) == 1;
  close(fd);
  return written && (status == nullptr || stat(name, status) == 0);
}

// The reading, with a change to name made just before it in its tick.
int ChangeBefore(const char* name, clockid_t clock, struct timespec* time) {
  int result = 0;
  for (int i = 0; i < kTries; ++i) {
    struct stat status {};
    const bool changed = Append(name, &status);
    result = Real()(clock, time);
    struct timespec coarse {};
    Real()(CLOCK_REALTIME_COARSE, &coarse);
    if (!changed || NotAfter(coarse, status.st_ctim)) break;
  }
  return result;
}

// The reading, with a change to PREFIXn made just after it in its tick.
int ChangeAfter(const char* prefix, clockid_t clock, struct timespec* time) {
  int result = 0;
  for (int i = 0; i < kTries; ++i) {
    result = Real()(clock, time);
    char name[4096];
    std::snprintf(name, sizeof name, "%s%d", prefix, i);
    struct stat status {};
    if (!Append(name, &status) || NotAfter(status.st_ctim, *time)) break;
  }
  return result;
}

void ShiftBack(struct timespec* time, const char* seconds) {
  const double behind = std::strtod(seconds, nullptr);
  const auto whole = static_cast<time_t>(behind);
  long nanoseconds =
      time->tv_nsec -
      static_cast<long>((behind - static_cast<double>(whole)) * 1e9);
  time->tv_sec -= whole;
  if (nanoseconds < 0) {
    nanoseconds += 1000L * 1000 * 1000;
    time->tv_sec -= 1;
  }
  time->tv_nsec = nanoseconds;
}

int Reading(clockid_t clock, struct timespec* time) {
  const int reading = g_readings.fetch_add(1);
  const char* before = std::getenv("CHANGE_BEFORE_CLOCK");
  if (reading == 0 && before != nullptr) {
    return ChangeBefore(before, clock, time);
  }
  const int result = Real()(clock, time);
  if (clock == CLOCK_REALTIME) {
    if (!g_fine_seen.load()) {
      g_fine = *time;
      g_fine_seen.store(true);
    }
    return result;
  }
  const char* prefix = std::getenv("CHANGE_AFTER_CLOCK");
  if (prefix == nullptr || !g_fine_seen.load() || Before(*time, g_fine) ||
      g_after_done.exchange(true)) {
    return result;
  }
  return ChangeAfter(prefix, clock, time);
}

}  // namespace

extern "C" int inotify_add_watch(int fd, const char* path, std::uint32_t mask) {
  using AddWatch = int (*)(int, const char*, std::uint32_t);
  static const AddWatch real =
      reinterpret_cast<AddWatch>(dlsym(RTLD_NEXT, "inotify_add_watch"));
  static std::atomic<bool> changed{false};
  const int result = real(fd, path, mask);
  const char* file = std::getenv("CHANGE_ON_WATCH");
  if (result >= 0 && file != nullptr && !changed.exchange(true)) {
    Append(file, nullptr);
  }
  return result;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE) {
    return Real()(clock, time);
  }
  const int result = Reading(clock, time);
  const char* behind = std::getenv("CLOCK_BEHIND");
  if (result == 0 && behind != nullptr) ShiftBack(time, behind);
  return result;
}
