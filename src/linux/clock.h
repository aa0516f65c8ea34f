#pragma once

// The one clock that the Linux watch's time limits are kept on: the
// monotonic clock, which no change of the time of day moves. What it
// cannot: tell the time files are stamped with (scan.h takes that from the
// real-time clock).

#include <time.h>

#include <cstdint>

// Milliseconds on the monotonic clock.
inline std::int64_t MonotonicMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
