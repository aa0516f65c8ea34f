#pragma once

// The roads by which one watch hears of changes: as root, the fanotify
// marks (mark.h); else the walk, with inotify (walk.h); and beside either,
// the scan, where inotify cannot hear all (scan.h). They are chosen once,
// as the watch is armed, and ended together. What it cannot: hear of a
// change by itself; the wait listens to what it armed (events.h).

#include <cstdint>

#include "instances.h"
#include "scan.h"

struct MarkState;

// What one armed watch holds.
struct Roads {
  InotifySet set;    // the inotify instances
  MarkState* marks;  // the fanotify marks, or nullptr
  ScanSet scan;      // the directories that are scanned
};

// Arms the watch of the directory open as top_fd (with subtree, of its
// whole tree) for the kinds of change in filter, on zeroed roads. Waits
// for the kernel's limits end by deadline (on clock.h's clock; -1: none). Once
// it returns, the process holds nothing of the tree: its current directory is
// then the root. Returns false, with nothing held, when the directory
// cannot be watched.
bool ArmRoads(Roads* roads, int top_fd, bool subtree, std::uint32_t filter,
              std::int64_t deadline);

// Ends what ArmRoads armed: the kernel's freeing of the watches and the
// marks is left to a child where it can be (teardown.h).
void ReleaseRoads(Roads* roads);
