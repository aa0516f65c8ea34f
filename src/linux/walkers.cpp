// The walkers' threads (walker.h). The walk starts with the calling thread
// alone, and takes one more walker for every kRampWatches directories
// armed, up to one for each CPU: a small tree is walked by one thread with
// one instance, and a large one soon has them all. A walker makes its
// instance when it first takes work; one that cannot have a thread, its
// memory, an instance or a current directory of its own with /proc to name
// directories by is simply not there, and the others do its share. What it
// cannot: give back a thread once it is taken, before the walk ends.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "walker.h"

namespace {

// One more walker joins for every this many directories armed, up to three.
constexpr int kRampWatches = 384;

// Directories a walker arms between two looks at whether to take on
// another walker.
constexpr int kRampBatch = 64;

// A walker of its own thread. Its memory is mapped here, when it starts;
// without memory, an instance, or a way to name directories (a current
// directory of its own, else /proc), it leaves the work to the others.
void* RunWalker(void* argument) {
  const Start* start = static_cast<const Start*>(argument);
  Walk* walk = start->walk;
  const int index = start->index;
  Walker* walker = MapRecord<Walker>();
  if (walker == nullptr) return nullptr;
  walker->walk = walk;
  walker->inotify_fd = -1;
  walker->top_watch = -1;
  walker->own_cwd = !walk->shared_cwd;
  if (walker->own_cwd ? unshare(CLONE_FS) == 0 : LearnProcName(walker)) {
    pthread_mutex_lock(&walk->lock);
    walk->walkers[index] = walker;
    pthread_mutex_unlock(&walk->lock);
    TakePart(walker);
    // The thread's current directory must not outlive the walk inside the
    // tree, even for the moment the thread takes to end.
    if (walker->own_cwd && chdir("/") != 0) Stop(walk, false);
  }
  if (walker->inotify_fd < 0) {
    pthread_mutex_lock(&walk->lock);
    walk->walkers[index] = nullptr;
    pthread_mutex_unlock(&walk->lock);
    UnmapRecord(walker);
  }
  return nullptr;
}

// Takes on walkers until there is one for every kRampWatches directories
// armed. A thread that cannot be started ends the taking on: the kernel
// (or a limit of processes) has no more to give. Returns true when the
// calling walker names directories another way from now on.
bool StartWalkers(Walker* walker, int armed) {
  // Past three walkers, the tree has shown more work than it takes to give
  // every CPU a share: the rest join at once. A tree of up to 1,151
  // directories has at most three.
  const int wanted =
      armed < 3 * kRampWatches ? 1 + armed / kRampWatches : kMaxInstances;
  Walk* walk = walker->walk;
  bool renamed = false;
  for (;;) {
    pthread_mutex_lock(&walk->lock);
    const int index = walk->ramp.started.load();
    const bool take = !walk->done && index < walk->ramp.limit && index < wanted;
    if (take) {
      walk->ramp.started.store(index + 1);
      ++walk->starting;
    }
    pthread_mutex_unlock(&walk->lock);
    if (!take) return renamed;
    // The first walker to join finds the one before it alone, and asks
    // whether walkers may each have a current directory of their own: a
    // container's seccomp profile may refuse it. A tree too small for a
    // second walker never asks.
    if (index == 1) {
      // Where names through /proc cannot be had, or do not lead where
      // they should, one walker walks in its own current directory.
      walk->shared_cwd = unshare(CLONE_FS) != 0;
      if (walk->shared_cwd) {
        renamed = true;
        if (!ShareCurrentDirectory(walker)) walk->ramp.limit.store(1);
      }
    }
    walk->starts[index] = {walk, index};
    const bool started =
        walk->ramp.limit.load() > index &&
        StartThread(&walk->threads[index], RunWalker, &walk->starts[index]);
    pthread_mutex_lock(&walk->lock);
    walk->running[index] = started;
    if (!started) walk->ramp.limit.store(index);
    if (--walk->starting == 0) pthread_cond_broadcast(&walk->changed);
    pthread_mutex_unlock(&walk->lock);
    if (!started) return renamed;
  }
}

}  // namespace

bool CountWatch(Walker* walker) {
  ++walker->armed;
  if (++walker->batch < kRampBatch) return false;
  const int batch = walker->batch;
  walker->batch = 0;
  // Once every walker is there, nothing is counted: the total's cache line
  // is then never written again.
  Ramp& ramp = walker->walk->ramp;
  if (ramp.started.load(std::memory_order_relaxed) >=
      ramp.limit.load(std::memory_order_relaxed)) {
    return false;
  }
  const int armed = ramp.armed.fetch_add(batch) + batch;
  return StartWalkers(walker, armed);
}

int WalkerCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int count = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) count = CPU_COUNT(&cpus);
  if (count < 1) count = 1;
  return count < kMaxInstances ? count : kMaxInstances;
}

// Small stacks: a walker's levels are not on its stack.
constexpr std::size_t kThreadStack = std::size_t{256} * 1024;

bool StartThread(pthread_t* thread, void* (*run)(void*), void* argument) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kThreadStack);
  const bool started = pthread_create(thread, &attributes, run, argument) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}
