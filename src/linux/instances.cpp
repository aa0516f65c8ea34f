// Closing the inotify instances of a watch where the process closes them
// itself (instances.h): on a failed arming, the first walk's instances after
// a restart, and at the end where no child closes them. What it cannot:
// make the kernel's freeing of the watches cheaper, nor faster than one CPU
// frees them.

#include "instances.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// A close frees its instance's watches on the CPU, then sleeps until the
// kernel's one reaper of marks has passed a grace period. Closes that free
// on two CPUs at once spin on a lock that the kernel takes for every watch
// it frees: a third to two thirds more CPU, which the rest of the machine
// pays, for a third less time (bench/teardown.py). So the lines of closes
// all run on the one CPU this thread is on, where they never spin, and
// there are several, so that while one line sleeps after its close another
// frees on that CPU.
constexpr int kMostLines = 8;

// One line of closes: from the instance first on, every step-th one, in
// turn.
struct CloseLine {
  const InotifySet* set;
  int first;
  int step;
};

void* CloseInTurn(void* argument) {
  const CloseLine* line = static_cast<const CloseLine*>(argument);
  for (int i = line->first; i < line->set->count; i += line->step) {
    close(line->set->fds[i]);
  }
  return nullptr;
}

}  // namespace

void CloseInstances(const InotifySet* set) {
  if (set->count <= 0) return;
  const int lines = set->count < kMostLines ? set->count : kMostLines;
  // The calling thread keeps its own CPUs: it may go on to walk again.
  cpu_set_t here;
  CPU_ZERO(&here);
  const int cpu = sched_getcpu();
  const bool known = cpu >= 0 && cpu < CPU_SETSIZE;
  if (known) CPU_SET(cpu, &here);
  CloseLine each[kMostLines];
  pthread_t threads[kMostLines] = {};
  bool started[kMostLines] = {};
  for (int k = 0; k < lines; ++k) {
    each[k] = {set, k, lines};
    pthread_attr_t attributes;
    if (known && pthread_attr_init(&attributes) == 0) {
      if (pthread_attr_setaffinity_np(&attributes, sizeof here, &here) == 0) {
        started[k] = pthread_create(&threads[k], &attributes, CloseInTurn,
                                    &each[k]) == 0;
      }
      pthread_attr_destroy(&attributes);
    }
    // Where the CPU is not known or may not be had, the line runs free.
    if (!started[k]) {
      started[k] =
          pthread_create(&threads[k], nullptr, CloseInTurn, &each[k]) == 0;
    }
  }
  // A line whose thread could not be had is closed here.
  for (int k = 0; k < lines; ++k) {
    if (!started[k]) CloseInTurn(&each[k]);
  }
  for (int k = 0; k < lines; ++k) {
    if (started[k]) pthread_join(threads[k], nullptr);
  }
}
