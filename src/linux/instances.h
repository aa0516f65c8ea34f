#pragma once

// What the arming of a watch is given, and the inotify instances it leaves
// to the wait and the wait to its end: records of descriptors that nothing
// here opens or reads, and the one way they are closed where the process
// closes them itself (instances.cpp).

#include <atomic>
#include <cstdint>

// The most inotify instances, and so walker threads, that one watch uses.
inline constexpr int kMaxInstances = 16;

// The inotify instances of an armed watch, each holding at least one
// watch. The first holds the top's; a later one may hold the top too, when
// its walker met it again through a bind mount, and the top's own
// attributes do not count there either.
struct InotifySet {
  int count;
  int fds[kMaxInstances];
  int top_watches[kMaxInstances];  // the top's watch in each, or -1
  // A change that ends the wait was already seen while the watch was
  // armed, in instances that are closed since.
  bool changed;
};

// Closes the instances in up to eight threads held to the calling
// thread's CPU, each closing its share one after another. The kernel frees
// each instance's watches as it is closed, and each close then waits for
// the kernel's reaper: on one CPU the frees never spin on each other, and
// while one line waits another frees.
void CloseInstances(const InotifySet* set);

// Where the kernel's inotify limits stop the arming of a watch: waits a
// moment, never past deadline (milliseconds on the monotonic clock; -1:
// none), and returns true while something frees what counts against them
// (teardown.h's WaitForCloser), else returns false at once. errno is left
// as it was.
using LimitWait = bool (*)(std::int64_t deadline);

// The directories of a watch that are scanned (scan.h).
struct ScanSet;

// What the arming of a watch is given, by the watch, down to every walk.
// The last three are for a walk that runs beside a wait (bridge.h), and
// are zero for any other.
struct Arming {
  std::uint32_t filter;      // the kinds of change asked for (rules.h)
  LimitWait wait_for_limit;  // asked where the kernel's limits stop a walk
  // Where directories to be scanned go; nullptr for a walk that stays on
  // one local device (one_device), which meets none.
  ScanSet* scan;
  std::int64_t deadline;  // the run's time limit, for wait_for_limit
  // Once true, the walk stops where it is, and keeps what it armed.
  const std::atomic<bool>* stop;
  int most_instances;  // the most instances the walk takes; 0: kMaxInstances
  bool one_device;     // the walk stays on the top's device
};
