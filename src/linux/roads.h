#pragma once

// The roads by which one watch hears of changes: as root, the fanotify
// marks (mark.h) until the walk beside them is done (bridge.h); else the
// walk, with inotify (walk.h); and beside either, the scan, where inotify
// cannot hear all (scan.h). They are chosen once, as the watch is armed,
// and ended together. What it cannot: hear of a change by itself; the
// wait listens to what it armed (events.h).

#include <cstdint>

#include "bridge.h"
#include "instances.h"
#include "scan.h"

struct MarkState;

// What one armed watch holds.
struct Roads {
  InotifySet set;    // the inotify instances
  MarkState* marks;  // the fanotify marks, or nullptr
  ScanSet scan;      // the directories that are scanned
  Bridge bridge;     // the walk beside the marks, while it runs
  // The marked tree, scanned for what changed since the watch was armed
  // where the marks' queue lost events; empty where that cannot be.
  ScanSet lost;
};

// Arms the watch of the directory open as top_fd (with subtree, of its
// whole tree) for the kinds of change in filter, on zeroed roads. Waits
// for the kernel's limits end by deadline (on clock.h's clock; -1: none). Once
// it returns, the process holds nothing of the tree: its current directory is
// then the root. Returns false, with nothing held, when the directory
// cannot be watched.
bool ArmRoads(Roads* roads, int top_fd, bool subtree, std::uint32_t filter,
              std::int64_t deadline);

// Once the walk beside the marks has returned (its descriptor,
// BridgeDescriptor(&roads->bridge), polls readable): where it watched every
// directory, its instances join the roads and the marks are taken away,
// their queue still to be read; else the marks hold on alone. Returns true
// when the walk already saw a change that ends the wait.
bool CrossBridge(Roads* roads);

// Ends what ArmRoads armed: the kernel's freeing of the watches and the
// marks is left to a child where it can be (teardown.h).
void ReleaseRoads(Roads* roads);
