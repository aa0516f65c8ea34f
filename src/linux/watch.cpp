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
// - As root, a subtree is watched at first with one fanotify mark on the
//   top's file system (mark.cpp), where the kernel and the file systems
//   allow it, while it is walked as above beside the mark, which the walk
//   then relieves (bridge.h); everywhere else it is walked from the start.
// What it cannot give: directories the user may not read cannot be watched
// and are passed over, and a watch stops where the kernel's inotify limits
// stop it, which is a failure rather than a partial watch.

//
// The watch's state is one record, mapped when the watch is opened and
// named by its handle: the roads that were armed (roads.h), the events it
// listens to (events.h), and the wait's own deadline. The wait alone runs
// on it; the threads of the walk are gone by then, but for the walk beside
// the marks, which keeps to its own record (bridge.h).

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "events.h"
#include "filesystems.h"
#include "mark.h"
#include "platform.h"
#include "roads.h"
#include "scan.h"
#include "tree.h"
#include "wait_request.h"

namespace {

struct Watch {
  Roads roads;
  Events events;
  // The moment the arming of the watch began: the baseline scan, and the
  // scan for events the marks lost, count what changed from then on. Below
  // a local top that is walked, the coarse clock's tick of the start (the
  // clock the kernel stamps files from, never ahead of a stamp given
  // later), whose earlier writes then count too. On a remote top, and where
  // the tree is marked, the fine clock at the start, later than any stamp
  // given before it, so that a write made right before the start is not
  // counted; a remote top is watched, and a marked tree's arming ends, only
  // once the coarse clock has reached it, so that no stamp given after is
  // earlier (ReachMoment).
  struct timespec armed_at;
  // The wait's deadline, for the scan to ask in its course (-1: none).
  std::int64_t deadline;
};

Watch* Named(WatchHandle handle) { return reinterpret_cast<Watch*>(handle); }

// The moment, on clock.h's clock, that timeout ms from now is; -1 for no
// limit.
std::int64_t DeadlineAfter(std::uint32_t timeout) {
  return timeout == kNoTimeout ? -1 : MonotonicMilliseconds() + timeout;
}

// Returns once the coarse clock has reached the moment, taken from the
// fine one: at most one tick, in pauses of a tenth of a millisecond.
void ReachMoment(const struct timespec& moment) {
  const struct timespec pause = {0, 100L * 1000};
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  while (now.tv_sec < moment.tv_sec ||
         (now.tv_sec == moment.tv_sec && now.tv_nsec < moment.tv_nsec)) {
    nanosleep(&pause, nullptr);
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
  }
}

// Whether a scan in its course is to stop: the time limit has passed, or
// an event ended the wait.
bool ScanMustStop(void* context) {
  Watch* watch = static_cast<Watch*>(context);
  if (watch->deadline >= 0 && MonotonicMilliseconds() >= watch->deadline) {
    return true;
  }
  return HearNow(&watch->events);
}

// A scan starts no sooner than 1 s after the last one ended, nor sooner
// than 20 times the last one's length after it: at most about 5% of one
// CPU, however large the tree.
constexpr std::int64_t kScanPause = 1000;
constexpr std::int64_t kScanShare = 20;

// When the scan that began at started and has just ended is to be
// followed by the next.
std::int64_t NextScan(std::int64_t started) {
  const std::int64_t ended = MonotonicMilliseconds();
  const std::int64_t length = ended - started;
  return ended +
         (length * kScanShare > kScanPause ? length * kScanShare : kScanPause);
}

// Scans the marked tree for what changed since the watch was armed, where
// the marks' queue lost events. Returns true when the wait ends: the scan
// met a change or was stopped, or there is nothing to scan it by.
bool ScanForLost(Watch* watch) {
  if (watch->roads.lost.count == 0) return true;
  std::uint64_t digest = 0;
  const ScanStop stop = {ScanMustStop, watch};
  return ScanRoots(&watch->roads.lost, &digest, stop, &watch->armed_at) !=
         kScanDone;
}

}  // namespace

WatchHandle PlatformOpenWatch(const char* path, bool subtree,
                              std::uint32_t filter, std::uint32_t timeout) {
  Watch* watch = MapRecord<Watch>();
  if (watch == nullptr) return kInvalidWatch;
  // A wait for an earlier run's closing child must not outlast the run.
  const std::int64_t deadline = DeadlineAfter(timeout);
  // From here on, a remote change that the first scan meets counts: also
  // one made while the walk still runs.
  clock_gettime(CLOCK_REALTIME_COARSE, &watch->armed_at);
  struct timespec fine {};
  clock_gettime(CLOCK_REALTIME, &fine);
  // The top directory may be named through a symbolic link, which is
  // followed here, once.
  const int top_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool remote = top_fd >= 0 && IsRemoteFileSystem(top_fd);
  // A remote top is watched only once the coarse clock has reached the
  // start: a change on the server once the watch shows is then never
  // stamped before it, which the first scan would take for an old one.
  if (remote) ReachMoment(fine);
  const bool armed =
      top_fd >= 0 && ArmRoads(&watch->roads, top_fd, subtree, filter, deadline);
  if (top_fd >= 0) close(top_fd);
  // Where the tree is marked, the moment is reached only now, when the tick
  // is mostly over: the arming took its time. No stamp is looked at there
  // unless the marks' queue overflows, and a change in the rest of the tick
  // is missed only where it overflows within it (16,384 events in at most
  // 4 ms).
  if (armed && (remote || watch->roads.marks != nullptr)) {
    watch->armed_at = fine;
    if (!remote) ReachMoment(fine);
  }
  if (!armed) {
    UnmapRecord(watch);
    return kInvalidWatch;
  }
  ListenTo(&watch->events, filter, &watch->roads);
  return reinterpret_cast<WatchHandle>(watch);
}

void PlatformWait(WatchHandle handle, std::uint32_t timeout) {
  Watch* watch = Named(handle);
  // Seen while the watch was armed, in instances that are gone since.
  if (watch->roads.set.changed) return;
  watch->deadline = DeadlineAfter(timeout);
  // The first scan is the baseline; a later one that differs is a change.
  const bool scanning = watch->roads.scan.count > 0;
  bool have_baseline = false;
  std::uint64_t baseline = 0;
  std::int64_t next_scan = MonotonicMilliseconds();
  const ScanStop stop = {ScanMustStop, watch};
  // Events the marks lost are looked for by a scan, paced as the scans.
  std::int64_t next_lost = next_scan;

  for (;;) {
    const std::int64_t now = MonotonicMilliseconds();
    // Whatever happened by then, the run ends the same way.
    if (watch->deadline >= 0 && now >= watch->deadline) return;
    const bool lost = EventsLost(watch->roads.marks);
    if (lost && now >= next_lost) {
      ForgetLostEvents(watch->roads.marks);
      if (ScanForLost(watch)) return;
      next_lost = NextScan(now);
      continue;
    }
    if (scanning && now >= next_scan) {
      std::uint64_t digest = 0;
      const ScanOutcome outcome =
          ScanRoots(&watch->roads.scan, &digest, stop,
                    have_baseline ? nullptr : &watch->armed_at);
      if (outcome != kScanDone) return;
      if (have_baseline && digest != baseline) return;
      baseline = digest;
      have_baseline = true;
      next_scan = NextScan(now);
      continue;
    }
    // A signal resumes the wait with the time that remains.
    std::int64_t wait = -1;
    if (watch->deadline >= 0) wait = watch->deadline - now;
    if (scanning && (wait < 0 || next_scan - now < wait)) {
      wait = next_scan - now;
    }
    if (lost && (wait < 0 || next_lost - now < wait)) wait = next_lost - now;
    if (HearWithin(&watch->events, now, wait)) return;
  }
}

void PlatformCloseWatch(WatchHandle handle) {
  Watch* watch = Named(handle);
  ReleaseRoads(&watch->roads);
  UnmapRecord(watch);
}
