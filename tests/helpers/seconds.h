#pragma once

// The clock the helper programs keep their time on: seconds of the
// monotonic clock, which no change of the time of day moves.

#include <time.h>

#include <cstdlib>

inline double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// The moment that the number of seconds written in text is from now.
inline double SecondsFromNow(const char* text) {
  return Now() + std::strtod(text, nullptr);
}
