// The choice of roads for one watch (roads.h). A subtree on a local file
// system is marked where the process may mark it, and walked beside the
// marks, which the walk then relieves. Everywhere else it is walked, and on
// a network or FUSE file system the top is scanned too: its whole tree
// with a subtree, else its entries; never its own attributes.

#include "roads.h"

#include <unistd.h>

#include "filesystems.h"
#include "mark.h"
#include "rules.h"
#include "teardown.h"
#include "walk.h"

namespace {

// Adds the instances of walked to set; those that do not fit (never, as
// the walk is given no more than the room left) are closed.
void Join(InotifySet* set, const InotifySet& walked) {
  for (int i = 0; i < walked.count; ++i) {
    if (set->count == kMaxInstances) {
      close(walked.fds[i]);
      continue;
    }
    set->fds[set->count] = walked.fds[i];
    set->top_watches[set->count] = walked.top_watches[i];
    ++set->count;
  }
}

// Starts the walk beside the marks, in the room for instances that the
// marks' own leave. The marked tree is readied to be scanned where events
// are lost. Where neither can be, the marks hold on alone, and a lost
// event ends the wait.
void ArmBridge(Roads* roads, int top_fd, std::uint32_t filter) {
  AddScanRoot(&roads->lost, top_fd, true, OwnAttributesCount(true));
  const int room = kMaxInstances - roads->set.count;
  if (room > 0) StartBridge(&roads->bridge, top_fd, filter, room);
}

}  // namespace

bool ArmRoads(Roads* roads, int top_fd, bool subtree, std::uint32_t filter,
              std::int64_t deadline) {
  OpenScanSet(&roads->scan);
  OpenScanSet(&roads->lost);
  const Arming arming = {filter, WaitForCloser, &roads->scan, deadline, nullptr,
                         0,      false};
  const bool remote = IsRemoteFileSystem(top_fd);
  roads->marks =
      subtree && !remote ? ArmMarks(top_fd, arming, &roads->set) : nullptr;
  bool armed = roads->marks != nullptr ||
               ((!remote || AddScanRoot(&roads->scan, top_fd, subtree,
                                        OwnAttributesCount(true))) &&
                ArmWatch(top_fd, subtree, arming, &roads->set));
  // A working directory inside the tree would keep its removal or its
  // unmounting from ever being reported.
  if (chdir("/") != 0 && armed) {
    CloseInstances(&roads->set);
    CloseMarks(roads->marks);
    roads->marks = nullptr;
    armed = false;
  }
  if (armed && roads->marks != nullptr) ArmBridge(roads, top_fd, filter);
  if (!armed) {
    CloseScanSet(&roads->scan);
    CloseScanSet(&roads->lost);
  }
  return armed;
}

bool CrossBridge(Roads* roads) {
  InotifySet walked = {};
  const bool armed = EndBridge(&roads->bridge, false, &walked);
  Join(&roads->set, walked);
  if (!armed) return false;
  if (walked.changed) return true;
  Unmark(roads->marks);
  return false;
}

void ReleaseRoads(Roads* roads) {
  // A walk still beside the marks stops, and what it armed is closed with
  // the rest.
  InotifySet walked = {};
  EndBridge(&roads->bridge, true, &walked);
  Join(&roads->set, walked);
  // The process's own copies then cost nothing to close.
  if (!CloseInstancesAfterExit(&roads->set, MarkDescriptor(roads->marks))) {
    CloseInstances(&roads->set);
  }
  CloseMarks(roads->marks);
  roads->marks = nullptr;
  CloseScanSet(&roads->scan);
  CloseScanSet(&roads->lost);
}
