// The choice of roads for one watch (roads.h). A subtree on a local file
// system is marked where the process may mark it. Everywhere else it is
// walked, and on a network or FUSE file system the top is scanned too: its
// whole tree with a subtree, else its entries; never its own attributes.

#include "roads.h"

#include <unistd.h>

#include "filesystems.h"
#include "mark.h"
#include "rules.h"
#include "teardown.h"
#include "walk.h"

bool ArmRoads(Roads* roads, int top_fd, bool subtree, std::uint32_t filter,
              std::int64_t deadline) {
  OpenScanSet(&roads->scan);
  const Arming arming = {filter, WaitForCloser, &roads->scan, deadline};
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
  if (!armed) CloseScanSet(&roads->scan);
  return armed;
}

void ReleaseRoads(Roads* roads) {
  // The process's own copies then cost nothing to close.
  if (!CloseInstancesAfterExit(&roads->set, MarkDescriptor(roads->marks))) {
    CloseInstances(&roads->set);
  }
  CloseMarks(roads->marks);
  roads->marks = nullptr;
  CloseScanSet(&roads->scan);
}
