// The walk beside the wait (bridge.h): one thread, which walks as ArmWatch
// walks, with as many walkers as the tree calls for, and says that it is
// done on an eventfd that the wait polls with its instances. What the walk
// finds is read only once its thread is joined.

#include "bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "walk.h"

namespace {

// No wait where the kernel's limits stop the walk beside a wait: the mark
// holds the tree meanwhile, and holds it on.
bool NoWait(std::int64_t) { return false; }

void* RunBridge(void* argument) {
  Bridge* bridge = static_cast<Bridge*>(argument);
  // The walk moves its thread's current directory through the tree; the
  // waiting thread's stays at the root, so that the tree's removal and
  // unmounting are heard. Where the thread cannot have one of its own, the
  // process's moves until the walk ends.
  unshare(CLONE_FS);
  bridge->armed = ArmWatch(bridge->top_fd, true, bridge->arming, &bridge->set);
  if (chdir("/") != 0) {
    // The root is always there; nothing to do but go on.
  }
  close(bridge->top_fd);
  bridge->top_fd = -1;
  const std::uint64_t one = 1;
  while (write(bridge->done_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return nullptr;
}

}  // namespace

bool StartBridge(Bridge* bridge, int top_fd, std::uint32_t filter,
                 int instances) {
  bridge->top_fd = fcntl(top_fd, F_DUPFD_CLOEXEC, 0);
  bridge->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On the top's device alone, which is marked and so local, the walk
  // meets no file system to scan.
  bridge->arming = {filter,        NoWait,    nullptr, -1,
                    &bridge->stop, instances, true};
  bridge->running =
      bridge->top_fd >= 0 && bridge->done_fd >= 0 &&
      pthread_create(&bridge->thread, nullptr, RunBridge, bridge) == 0;
  if (!bridge->running) {
    if (bridge->top_fd >= 0) close(bridge->top_fd);
    if (bridge->done_fd >= 0) close(bridge->done_fd);
    bridge->top_fd = -1;
    bridge->done_fd = -1;
  }
  return bridge->running;
}

int BridgeDescriptor(const Bridge* bridge) {
  return bridge->running ? bridge->done_fd : -1;
}

bool EndBridge(Bridge* bridge, bool stop, InotifySet* set) {
  set->count = 0;
  set->changed = false;
  if (!bridge->running) return false;
  if (stop) bridge->stop.store(true);
  pthread_join(bridge->thread, nullptr);
  bridge->running = false;
  close(bridge->done_fd);
  bridge->done_fd = -1;
  *set = bridge->set;
  return bridge->armed;
}
