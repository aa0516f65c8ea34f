// Closing the inotify instances of a watch where the process closes them
// itself (instances.h): on a failed arming, the first walk's instances after
// a restart, and at the end where no child closes them. What it cannot:
// make the kernel's freeing of the watches cheaper; it only spreads it.

#include "instances.h"

#include <pthread.h>
#include <unistd.h>

namespace {

// The lines of closes: this thread and two more. Each close waits for the
// kernel's reaper, and closes side by side contend for it: one line took
// 1.9 times the wall time of an instance a thread, three about the same at
// a third of the CPU (100,000 directories, bench/teardown.py).
constexpr int kCloseLines = 3;

// One line of closes: from the instance first on, every kCloseLines-th
// one, in turn.
struct CloseLine {
  const InotifySet* set;
  int first;
};

void* CloseInTurn(void* argument) {
  const CloseLine* line = static_cast<const CloseLine*>(argument);
  for (int i = line->first; i < line->set->count; i += kCloseLines) {
    close(line->set->fds[i]);
  }
  return nullptr;
}

}  // namespace

void CloseInstances(const InotifySet* set) {
  CloseLine lines[kCloseLines];
  pthread_t threads[kCloseLines] = {};
  bool started[kCloseLines] = {};
  for (int k = 0; k < kCloseLines; ++k) {
    lines[k] = {set, k};
    started[k] =
        k > 0 && k < set->count &&
        pthread_create(&threads[k], nullptr, CloseInTurn, &lines[k]) == 0;
  }
  // A line whose thread could not be had is closed here.
  for (int k = 0; k < kCloseLines; ++k) {
    if (!started[k]) CloseInTurn(&lines[k]);
  }
  for (int k = 1; k < kCloseLines; ++k) {
    if (started[k]) pthread_join(threads[k], nullptr);
  }
}
