#pragma once

// The Linux subtree walk: arms an inotify watch on every directory below a
// watched top, with one walker thread for each inotify instance it is
// given, since the kernel serialises the watches added to one instance.
// The threads exist only while the walk runs; nothing of the tree stays
// held once it returns.

#include <cstdint>

// The most inotify instances, and so walker threads, that one watch uses.
inline constexpr int kMaxInstances = 16;

// The tree may reach this many directories below the top.
inline constexpr int kMaxDepth = 1024;

// Whether a listing's name is "." or "..", which are no entries of their
// own.
inline bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// How many walkers the CPUs that the process may run on call for: one for
// each, from 1 up to kMaxInstances.
int WalkerCount();

// Watches every directory below the top, which is open as top_fd and
// already watched in instances[0] as top_watch; count instances, one walker
// thread each (a thread that cannot be started leaves its instance empty).
// The calling thread walks too, and may be left in any current directory.
// Returns false, once every walker has stopped, when a directory could not
// be watched for a reason other than those that pass it over, or the tree
// is deeper than kMaxDepth.
bool WatchTree(const int* instances, int count, int top_fd, int top_watch,
               std::uint32_t mask);

// Whether the walk removed a watch again from the instance, because it was
// the top's reached a second time: the kernel reports that removal as an
// IN_IGNORED event for watch, which is no change of the tree.
bool RemovedByWalk(int instance, int watch);

// Closes the instances at once, each in a thread of its own: the kernel
// frees the watches of each in turn, so one after another would add up.
void CloseInstances(const int* instances, int count);
