// The change watch on Linux, built on inotify to the contract that the
// Windows kernel's change notification gives: a watch on one directory, or
// on its whole tree, that fires at the first change of a name, attribute,
// size or last-write time, and a single bounded wait on it.
//
// What it gives of that contract, and how:
// - The five kinds map to inotify events: names to IN_CREATE, IN_DELETE,
//   IN_MOVED_FROM and IN_MOVED_TO; attributes to IN_ATTRIB (permissions,
//   owner, extended attributes, and the times utimensat sets); size and
//   last-write time to IN_MODIFY. A full event queue also ends the wait.
// - Changes to the watched directory's own attributes are not reported, as
//   on Windows. Its deletion, renaming or unmounting ends the wait: a watch
//   that can no longer fire must not hold the process forever. So that the
//   kernel can report them at all, the process holds nothing of the tree
//   once the watch is armed: its working directory is then the root.
// - The top is resolved once, to one open directory, and both its watch and
//   the walk start from that descriptor: a symbolic link switched meanwhile
//   cannot give them two different trees.
// - A subtree is watched by walking it top-down and watching every directory,
//   each one before its entries are read, so that nothing made during the
//   walk escapes: a directory made in a watched one already ends the wait.
//   Symbolic links below the top are never followed, and a loop through a
//   bind mount ends. The walk runs on as many CPUs as the tree's size calls
//   for, up to every one the process may use, with an inotify instance for
//   each walker (walk.cpp); the wait is one poll over all of them.
// - On network and FUSE file systems inotify hears only of this machine's
//   own changes; the parts of the watch on them are also scanned, now and
//   then, and a scan that differs from the first ends the wait
//   (scan.cpp).
// - As root, a subtree is watched instead with one fanotify mark on each
//   file system below the top (mark.cpp), where the kernel and the file
//   systems allow it; everywhere else it is walked, as above.
// What it cannot give: directories the user may not read cannot be watched
// and are passed over, and a watch stops where the kernel's inotify limits
// stop it, which is a failure rather than a partial watch.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "mark.h"
#include "platform.h"
#include "rules.h"
#include "scan.h"
#include "teardown.h"
#include "wait_request.h"
#include "walk.h"

namespace {

// The kinds asked for, which the wait needs to tell file names from
// directory names; the inotify instances, of which the first is the handle,
// with the top directory's watch in each, whose events about itself do not
// count. One watch per process, so one of each.
std::uint32_t g_filter = 0;
InotifySet g_set = {};

// The moment the arming of the watch began, on the clock the kernel stamps
// files with (the tick's, never ahead of a stamp given later): the
// baseline scan counts what changed from then on, and so also what changed
// earlier in that tick.
struct timespec g_armed_at = {};

std::int64_t MonotonicMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

WatchHandle PlatformOpenWatch(const char* path, bool subtree,
                              std::uint32_t filter) {
  // From here on, a remote change that the first scan meets counts: also
  // one made while the walk still runs.
  clock_gettime(CLOCK_REALTIME_COARSE, &g_armed_at);
  // The top directory may be named through a symbolic link, which is
  // followed here, once.
  const int top_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return kInvalidWatch;
  // A subtree on a local file system is marked where it may be. Else, on
  // a network or FUSE file system the top is scanned too: its whole tree
  // with -s, else its entries; never its own attributes.
  const bool remote = IsRemoteFileSystem(top_fd);
  g_filter = filter;
  const Arming arming = {filter, WaitForCloser};
  bool armed = (subtree && !remote && ArmMarks(top_fd, arming, &g_set)) ||
               ((!remote || AddScanRoot(top_fd, subtree, false)) &&
                ArmWatch(top_fd, subtree, arming, &g_set));
  close(top_fd);
  // A working directory inside the tree would keep its removal or its
  // unmounting from ever being reported.
  if (chdir("/") != 0 && armed) {
    CloseInstances(&g_set);
    CloseMarks();
    armed = false;
  }
  if (!armed) return kInvalidWatch;
  return g_set.fds[0];
}

namespace {

// While events of the marks come from outside the tree, they are read in
// batches, this far apart: each read then costs its wake-up once for many.
constexpr std::int64_t kMarkPause = 2;
std::int64_t g_mark_resumes = 0;  // no read of the marks before then

// Reads what the instances have ready, without waiting; the marks' come
// after the inotify ones. Returns true when an event ends the wait, or an
// instance can no longer be read.
bool ReadEvents(struct pollfd* ready, int count) {
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  for (int i = 0; i < count; ++i) {
    if (ready[i].revents == 0) continue;
    // An instance that can no longer be read must not hold the wait.
    if (ready[i].revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    if (i == g_set.count) {
      if (ReadMarkEvents()) return true;
      ready[i].fd = -1;
      g_mark_resumes = MonotonicMilliseconds() + kMarkPause;
      continue;
    }
    const ssize_t bytes = read(ready[i].fd, events, sizeof events);
    if (bytes < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    if (InotifyEventsEndWait(g_filter, events, bytes, g_set.top_watches[i])) {
      return true;
    }
  }
  return false;
}

// The wait's deadline and instances, for the scan to ask in its course.
bool g_limited = false;
std::int64_t g_deadline = 0;
struct pollfd g_ready[kMaxInstances + 1];
int g_polled = 0;  // the instances, and the marks where there are some

// Whether a scan in its course is to stop: the time limit has passed, or
// an event ended the wait.
bool ScanMustStop() {
  if (g_limited && MonotonicMilliseconds() >= g_deadline) return true;
  return poll(g_ready, g_polled, 0) > 0 && ReadEvents(g_ready, g_polled);
}

// A scan starts no sooner than 1 s after the last one ended, nor sooner
// than 20 times the last one's length after it: at most about 5% of one
// CPU, however large the tree.
constexpr std::int64_t kScanPause = 1000;
constexpr std::int64_t kScanShare = 20;

}  // namespace

void PlatformWait(WatchHandle /*watch*/, std::uint32_t timeout) {
  // Seen while the watch was armed, in instances that are gone since.
  if (g_set.changed) return;
  g_limited = timeout != kNoTimeout;
  g_deadline = MonotonicMilliseconds() + timeout;
  for (int i = 0; i < g_set.count; ++i) g_ready[i] = {g_set.fds[i], POLLIN, 0};
  g_polled = g_set.count;
  if (MarkDescriptor() >= 0)
    g_ready[g_polled++] = {MarkDescriptor(), POLLIN, 0};
  // The first scan is the baseline; a later one that differs is a change.
  const bool scanning = ScanRootCount() > 0;
  bool have_baseline = false;
  std::uint64_t baseline = 0;
  std::int64_t next_scan = MonotonicMilliseconds();

  for (;;) {
    std::int64_t now = MonotonicMilliseconds();
    // Whatever happened by then, the run ends the same way.
    if (g_limited && now >= g_deadline) return;
    if (scanning && now >= next_scan) {
      std::uint64_t digest = 0;
      const ScanOutcome outcome = ScanRoots(
          &digest, ScanMustStop, have_baseline ? nullptr : &g_armed_at);
      if (outcome != kScanDone) return;
      if (have_baseline && digest != baseline) return;
      baseline = digest;
      have_baseline = true;
      const std::int64_t ended = MonotonicMilliseconds();
      const std::int64_t length = ended - now;
      next_scan =
          ended +
          (length * kScanShare > kScanPause ? length * kScanShare : kScanPause);
      continue;
    }
    // poll takes a signed int: a longer limit is waited for in pieces, and
    // a signal resumes the wait with the time that remains.
    std::int64_t wait = -1;
    if (g_limited) wait = g_deadline - now;
    if (scanning && (wait < 0 || next_scan - now < wait)) {
      wait = next_scan - now;
    }
    if (g_polled > g_set.count && g_ready[g_set.count].fd < 0) {
      if (now >= g_mark_resumes) {
        g_ready[g_set.count].fd = MarkDescriptor();
      } else if (wait < 0 || g_mark_resumes - now < wait) {
        wait = g_mark_resumes - now;
      }
    }
    const int wait_ms = wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
    const int count = poll(g_ready, g_polled, wait_ms);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (count > 0 && ReadEvents(g_ready, g_polled)) return;
  }
}

void PlatformCloseWatch(WatchHandle /*watch*/) {
  // The kernel's freeing of the watches and the marks is left to a child,
  // where it can be; the process's own copies then cost nothing to close.
  if (!CloseInstancesAfterExit(&g_set, MarkDescriptor())) {
    CloseBesideMarks(&g_set);
  }
  CloseMarks();
}
