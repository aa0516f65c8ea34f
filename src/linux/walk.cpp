// The parallel subtree walk. Each walker thread has its own inotify
// instance, a fixed stack of levels (one for each directory between the
// one it started from and the one it reads) in memory of its own, and where
// it may, its own current directory (unshare(CLONE_FS)): memory follows
// the depth of the tree and the number of walkers, never the size of the
// tree.
//
// A directory is armed, by the walker that meets it in its parent's
// listing, before anything in it is read: a directory made during the walk
// in a watched one already ends the wait. The walker then opens it and
// either hands it to a walker that is waiting for work, through a small
// fixed queue, or descends into it itself. The walk ends when no walker has
// work and the queue is empty, or at the first failure, which stops every
// walker.
//
// Walkers join as the tree proves big (walkers.cpp), name directories
// relative to a current directory of their own or through /proc
// (proc_names.cpp), and hand work to each other (handover.cpp); where
// /proc cannot give such names, one walker walks alone in its own current
// directory. This file is the walk itself: each entry of a listing comes to
// one outcome (Step), and every level a walker holds is closed on its one
// way out. When descriptors run out while several walkers hold
// directories open, the walk starts again with one walker, which needs the
// fewest; only when that one runs out too does the watch fail. The first
// walk's instances (one descriptor for each walker) stay open until the
// second is armed, and an event they hold by then ends the wait: a
// directory they watched is watched throughout.
//
// Loops (a bind mount that shows an ancestor) end in three ways: the kernel
// hands out watch descriptors in rising order and gives an inode that the
// instance already watches its old one, so a walker never reads a directory
// twice; a directory whose device and inode are those of one on the
// walker's own stack, or of the top, is not read again; and so at worst a
// directory is read once by each walker. A walker that meets the top keeps
// that watch and marks it as the top's in its instance, so that meeting it
// again gives the same descriptor and removes nothing. A bind mount that
// shows a sibling rather than an ancestor is read again by a walker that has
// not read it, and its directories are then watched in two instances, which
// changes nothing but the cost.

#include "walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "errors.h"
#include "filesystems.h"
#include "rules.h"
#include "scan.h"
#include "tree.h"
#include "walker.h"

namespace {

// Whether the walk's caller asked it to stop.
bool StopAsked(const Arming* arming) {
  return arming->stop != nullptr &&
         arming->stop->load(std::memory_order_relaxed);
}

// Whether the walkers are to stop: a failure, a restart, or the caller.
bool Halted(const Walk* walk) {
  return walk->failed.load(std::memory_order_relaxed) ||
         walk->restart.load(std::memory_order_relaxed) ||
         StopAsked(walk->arming);
}

// A directory that vanishes while it is read does not always say so with
// an error that IsPassedOver (errors.h) names: NFS says ESTALE, and on /proc
// the directories of a task that has just exited give what their code gives
// (the net directory's listing says EINVAL once the task has let go of its
// namespaces, which it does as it exits, zombie or reaped; the directories
// of a reaped one refuse to be searched with ESRCH). So after any
// other error from a call on a directory or its entry, the walk looks
// again before it fails, and passes over only what is gone: a directory
// whose own descriptor can no longer be asked (ENOENT, ESTALE, ESRCH) or
// shows no link, an entry that its parent no longer holds, or a listing of
// /proc that says EINVAL. Anything else, such as running out of watches
// (ENOSPC) or memory on a directory that is still there, fails the watch.
//
// Whether the directory open as fd is gone.
bool Vanished(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return IsGone(errno);
  return status.st_nlink == 0;
}

// Whether the listing of the directory open as fd failed with error
// because the directory is gone.
bool ListingVanished(int fd, int error) {
  if (Vanished(fd)) return true;
  struct statfs info {};
  return error == EINVAL && fstatfs(fd, &info) == 0 &&
         KindOfFileSystem(static_cast<long>(info.f_type)).proc;
}

// Whether the entry name of the directory open as fd failed a call because
// it, or the directory, is gone.
bool EntryVanished(int fd, const char* name) {
  struct stat status {};
  if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return IsGone(errno);
  }
  return Vanished(fd);
}

// Whether an entry may be a subdirectory. Where the listing does not give
// the type, the watch (IN_ONLYDIR) and the stat that follow it settle it.
bool MayBeSubdirectory(const dirent64* entry) {
  if (IsDotOrDotDot(entry->d_name)) return false;
  return entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
}

// Every open level holds a descriptor; let the walk have as many as the
// user's hard limit allows.
void RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What the device of the directory name is. One that cannot be asked is
// trusted for nothing, and is scanned.
DeviceTrust LearnDevice(Walker* walker, dev_t device, const char* name) {
  for (int i = 0; i < walker->device_count; ++i) {
    if (walker->devices[i].device == device) return walker->devices[i];
  }
  struct statfs info {};
  DeviceTrust trust = {device, false, true};
  if (statfs(name, &info) == 0) {
    const FileSystemKind kind =
        KindOfFileSystem(static_cast<long>(info.f_type));
    trust = {device, kind.exact_link_count, kind.remote};
  }
  if (walker->device_count < kDevices) {
    walker->devices[walker->device_count++] = trust;
  }
  return trust;
}

// Whether the directory is the top or one on the walker's stack: a loop.
bool IsAncestor(const Walker* walker, int depth, const struct stat& status) {
  if (IsTop(walker->walk, status)) return true;
  for (int i = 0; i < depth; ++i) {
    const Level& level = walker->levels[i];
    if (level.device == status.st_dev && level.inode == status.st_ino) {
      return true;
    }
  }
  return false;
}

void CloseLevels(Walker* walker, int depth) {
  for (int i = 0; i < depth; ++i) close(walker->levels[i].fd);
}

// Whether the instance open as fd has an event to read.
bool HasEvent(int fd) {
  struct pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

// Where the second walk, alone, runs out of descriptors, instances or
// watches while the first walk's instances still hold theirs: closes
// those that hold no event, so that the walk may go on. A change made from
// then on in a directory that only they watched, and that the walk has not
// reached yet, is not seen; only limits that one walker barely lives with
// come to this. Returns whether one was closed, with errno as it was.
// During the first walk there are none, and nothing is written.
bool ReleaseQuietEarlier(Walk* walk) {
  InotifySet* earlier = &walk->earlier;
  if (earlier->count == 0) return false;
  const int error = errno;
  int kept = 0;
  for (int i = 0; i < earlier->count; ++i) {
    if (HasEvent(earlier->fds[i])) {
      earlier->fds[kept] = earlier->fds[i];
      earlier->top_watches[kept] = earlier->top_watches[i];
      ++kept;
    } else {
      close(earlier->fds[i]);
    }
  }
  const bool released = kept < earlier->count;
  earlier->count = kept;
  errno = error;
  return released;
}

// inotify_add_watch, tried once more where the kernel's watches ran out
// while the first walk's instances held theirs, and again while an
// earlier run's child frees its own.
int AddWatch(Walk* walk, int fd, const char* name, std::uint32_t mask) {
  int watch = inotify_add_watch(fd, name, mask);
  if (watch < 0 && errno == ENOSPC && ReleaseQuietEarlier(walk)) {
    watch = inotify_add_watch(fd, name, mask);
  }
  // The watches that an earlier run's child still frees count against the
  // limit until they are freed.
  while (watch < 0 && errno == ENOSPC &&
         !walk->failed.load(std::memory_order_relaxed) &&
         walk->arming->wait_for_limit(walk->arming->deadline)) {
    watch = inotify_add_watch(fd, name, mask);
  }
  return watch;
}

// Reads every event the instances of set hold. Returns true when one ends
// the wait, or an instance cannot be read.
bool HeldChange(const InotifySet* set, std::uint32_t filter) {
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  for (int i = 0; i < set->count; ++i) {
    while (HasEvent(set->fds[i])) {
      const ssize_t bytes = read(set->fds[i], events, sizeof events);
      if (bytes < 0 && errno == EINTR) continue;
      if (bytes <= 0) return true;
      if (InotifyEventsEndWait(filter, events, bytes, set->top_watches[i])) {
        return true;
      }
    }
  }
  return false;
}

// What comes of one entry of a listing.
enum Step {
  kNext,     // on to the next entry: this one is done, or passed over
  kDescend,  // the next level of the walker's stack is the entry, to read
  kFail,     // the watch fails
  kRestart,  // out of descriptors beside other walkers: walk again alone
};

// The next entry of the level's listing, read on where it is used up;
// nullptr once the level is done. Sets *failed where the listing failed
// for a reason that does not pass the directory over.
const dirent64* NextEntry(Level* level, bool* failed) {
  if (level->unseen != 0 && level->next >= level->used) {
    const ssize_t bytes =
        getdents64(level->fd, level->listing, sizeof level->listing);
    // A directory deleted while it is read lists nothing more; its
    // deletion already ends the wait.
    if (bytes < 0 && !IsPassedOver(errno) &&
        !ListingVanished(level->fd, errno)) {
      *failed = true;
      return nullptr;
    }
    level->used = bytes > 0 ? static_cast<int>(bytes) : 0;
    level->next = 0;
  }
  if (level->unseen == 0 || level->next >= level->used) return nullptr;
  const dirent64* entry =
      reinterpret_cast<const dirent64*>(level->listing + level->next);
  level->next += entry->d_reclen;
  return entry;
}

// Arms the watch of an entry of the level at depth - 1. Returns kDescend,
// with *watch, for a watch the instance did not hold before; else what
// comes of the entry.
Step WatchEntry(Walker* walker, int depth, const dirent64* entry, int* watch) {
  Level* level = &walker->levels[depth - 1];
  if (walker->current_level != depth - 1 && !EnterLevel(walker, depth - 1)) {
    // A directory that may be read but not searched, or that is gone:
    // nothing below it can be looked up.
    if (!IsGone(errno) && !Vanished(level->fd)) return kFail;
    level->unseen = 0;
    return kNext;
  }
  const std::uint32_t mask = walker->walk->mask | IN_ONLYDIR | IN_DONT_FOLLOW;
  *watch = AddWatch(walker->walk, walker->inotify_fd,
                    EntryName(walker, entry->d_name), mask);
  if (*watch < 0) {
    const bool gone =
        IsPassedOver(errno) || EntryVanished(level->fd, entry->d_name);
    return gone ? kNext : kFail;
  }
  if (level->unseen > 0) --level->unseen;
  if (*watch <= walker->last_watch) return kNext;
  walker->last_watch = *watch;
  if (CountWatch(walker)) EnterLevel(walker, depth - 1);
  return kDescend;
}

// Opens the entry of the level as *fd. Returns kDescend when it is open,
// else what comes of the entry.
Step OpenEntry(Walker* walker, const Level* level, const char* name, int* fd) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Walk* walk = walker->walk;
  *fd = openat(level->fd, name, kFlags);
  if (*fd < 0 && IsOutOfDescriptors(errno) && ReleaseQuietEarlier(walk)) {
    *fd = openat(level->fd, name, kFlags);
  }
  if (*fd >= 0) return kDescend;
  const bool out = IsOutOfDescriptors(errno);
  if (IsPassedOver(errno) || (!out && EntryVanished(level->fd, name))) {
    return kNext;
  }
  // Other walkers may hold the descriptors that one alone would have.
  const bool alone =
      walk->ramp.started.load() <= 1 || walk->ramp.limit.load() <= 1;
  return out && !alone ? kRestart : kFail;
}

// What comes of an entry of the level at depth - 1 that the walker has just
// watched: a subdirectory to read is opened as the level at depth. The link
// count is read after the watch is armed: a subdirectory made after this
// point ends the wait, and every one made before it counts.
Step Descend(Walker* walker, int depth, const dirent64* entry, int watch) {
  const Level* level = &walker->levels[depth - 1];
  struct stat status {};
  if (fstatat(level->fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return IsGone(errno) || Vanished(level->fd) ? kNext : kFail;
  }
  if (!S_ISDIR(status.st_mode)) return kNext;
  if (IsAncestor(walker, depth, status)) {
    // The top's own attributes do not count in this instance either.
    if (IsTop(walker->walk, status)) walker->top_watch = watch;
    return kNext;
  }
  // A mount of another device is watched by another walk.
  if (walker->walk->arming->one_device &&
      status.st_dev != walker->walk->top_device) {
    return kNext;
  }
  // A tree deeper than the walk can hold fails rather than be half
  // watched, whether or not its deepest directories would be opened.
  if (level->depth + 1 > kMaxDepth) return kFail;
  const DeviceTrust trust =
      LearnDevice(walker, status.st_dev, EntryName(walker, entry->d_name));
  // A mount of a file system that inotify cannot hear all of: scanned
  // from here down, on its own device.
  const bool scanned = status.st_dev != level->device && trust.remote;
  long unseen = -1;
  if (status.st_nlink >= 2 && trust.exact) {
    unseen = static_cast<long>(status.st_nlink) - 2;
    if (unseen == 0 && !scanned) return kNext;
  }
  int fd = -1;
  const Step opened = OpenEntry(walker, level, entry->d_name, &fd);
  if (opened != kDescend) return opened;
  if (scanned) {
    const bool added = AddScanRoot(walker->walk->arming->scan, fd, true,
                                   OwnAttributesCount(false));
    if (!added || unseen == 0) {
      close(fd);
      return added ? kNext : kFail;
    }
  }
  Level* next = &walker->levels[depth];
  next->fd = fd;
  next->used = 0;
  next->next = 0;
  next->unseen = unseen;
  next->depth = level->depth + 1;
  next->device = status.st_dev;
  next->inode = status.st_ino;
  return kDescend;
}

// Reads the directory of the walker's first level and everything below it
// that is not handed to another walker, depth first. New watches are looked
// up by one name relative to the directory being read, so that no whole
// path is ever built. Returns false when a directory could not be watched
// for a reason other than those IsPassedOver names, or the tree is too
// deep; stops early, with true, when the walk stops.
bool WalkFrom(Walker* walker) {
  Walk* walk = walker->walk;
  int depth = 1;
  walker->current_level = -1;
  Step step = kNext;
  while (depth > 0 && step == kNext && !Halted(walk)) {
    Level* level = &walker->levels[depth - 1];
    bool failed = false;
    const dirent64* entry = NextEntry(level, &failed);
    if (entry == nullptr) {
      if (failed) {
        step = kFail;
      } else {
        close(level->fd);
        --depth;
      }
      continue;
    }
    if (!MayBeSubdirectory(entry)) continue;
    int watch = -1;
    step = WatchEntry(walker, depth, entry, &watch);
    if (step == kDescend) step = Descend(walker, depth, entry, watch);
    if (step == kDescend) {
      ++depth;
      // A begun level above it is more work to give; failing one, the
      // child.
      GiveAway(walker, &depth);
      step = kNext;
    }
  }
  CloseLevels(walker, depth);
  if (step == kRestart) Stop(walk, true);
  // The walkers waiting for work are let go too.
  if (StopAsked(walk->arming)) Stop(walk, false);
  return step != kFail;
}

// Arms the top's watch in a new instance, and sets *fd and *watch to them
// (-1 where they are not there). Where the user may list the top but not
// search it, the current directory cannot move there, and the watch is
// armed through the descriptor's name in /proc instead.
bool WatchTop(Walk* walk, int top_fd, std::uint32_t mask, int* fd, int* watch) {
  *watch = -1;
  *fd = inotify_init1(IN_CLOEXEC);
  // The limit of instances says EMFILE too.
  if (*fd < 0 && IsOutOfDescriptors(errno) && ReleaseQuietEarlier(walk)) {
    *fd = inotify_init1(IN_CLOEXEC);
  }
  // The instances of an earlier run's child count too, until it closes them.
  while (*fd < 0 && errno == EMFILE &&
         walk->arming->wait_for_limit(walk->arming->deadline)) {
    *fd = inotify_init1(IN_CLOEXEC);
  }
  if (*fd < 0) return false;
  if (fchdir(top_fd) == 0) {
    *watch = AddWatch(walk, *fd, ".", mask);
  } else if (errno == EACCES) {
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", top_fd);
    *watch = AddWatch(walk, *fd, name, mask);
  }
  return *watch >= 0;
}

// Makes the set of the walk's instances that hold a watch, and closes the
// others; with keep false, closes them all. Unmaps every walker's memory.
void CollectInstances(Walk* walk, InotifySet* set, bool keep) {
  set->count = 0;
  for (int i = 0; i < kMaxInstances; ++i) {
    Walker* walker = walk->walkers[i];
    if (walker == nullptr) continue;
    walk->walkers[i] = nullptr;
    if (walker->inotify_fd >= 0) {
      if (keep && (i == 0 || walker->armed > 0)) {
        set->fds[set->count] = walker->inotify_fd;
        set->top_watches[set->count] = walker->top_watch;
        ++set->count;
      } else {
        close(walker->inotify_fd);
      }
    }
    UnmapRecord(walker);
  }
}

// Makes the top, open as fd, the walk's one piece of work, for up to
// limit walkers.
void QueueTop(Walk* walk, int fd, const struct stat& status, int limit) {
  walk->top_device = status.st_dev;
  walk->top_inode = status.st_ino;
  Level* top = &walk->queue[0];
  top->fd = fd;
  top->used = 0;
  top->next = 0;
  top->unseen = -1;
  top->depth = 0;
  top->device = status.st_dev;
  top->inode = status.st_ino;
  walk->head = 0;
  walk->count = 1;
  walk->busy = 0;
  walk->done = false;
  walk->failed.store(false);
  walk->restart.store(false);
  walk->ramp.armed.store(0);
  walk->ramp.started.store(1);
  walk->ramp.limit.store(limit);
}

// Once the calling walker has no more work: joins every other walker's
// thread, and closes what a stop left in the queue.
void EndWalk(Walk* walk) {
  // The walk is over, and no thread is taken on any more; one may still be
  // in the making.
  pthread_mutex_lock(&walk->lock);
  while (walk->starting > 0) {
    pthread_cond_wait(&walk->changed, &walk->lock);
  }
  pthread_mutex_unlock(&walk->lock);
  for (int i = 1; i < kMaxInstances; ++i) {
    if (walk->running[i]) pthread_join(walk->threads[i], nullptr);
    walk->running[i] = false;
  }
  // After a stop, directories may be left waiting in the queue.
  for (; walk->count > 0; --walk->count) {
    close(walk->queue[walk->head].fd);
    walk->head = (walk->head + 1) % kQueueSize;
  }
}

// One walk of the tree below the top, from the calling thread, with up to
// limit walkers. Returns false when it failed.
bool WalkTree(Walk* walk, int top_fd, std::uint32_t mask, int limit) {
  Walker* walker = MapRecord<Walker>();
  if (walker == nullptr) return false;
  walker->walk = walk;
  walk->walkers[0] = walker;
  walker->own_cwd = true;
  walk->shared_cwd = false;
  walk->top_fd = top_fd;
  if (!WatchTop(walk, top_fd, mask | IN_ONLYDIR, &walker->inotify_fd,
                &walker->top_watch)) {
    return false;
  }
  walker->last_watch = walker->top_watch;

  struct stat status {};
  if (fstat(top_fd, &status) != 0) return false;
  // The walk closes every directory it reads; the top stays the caller's.
  // Its copy shares the top's offset, which a walk before may have moved.
  const int fd = fcntl(top_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return false;
  }

  walk->mask = mask;
  QueueTop(walk, fd, status, limit);
  TakePart(walker);
  EndWalk(walk);
  return !walk->failed.load();
}

}  // namespace

bool IsTop(const Walk* walk, const struct stat& status) {
  return status.st_dev == walk->top_device && status.st_ino == walk->top_inode;
}

void TakePart(Walker* walker) {
  bool holding = false;
  while (TakeWork(walker, holding)) {
    holding = true;
    if (!WalkFrom(walker)) Stop(walker->walk, false);
  }
}

bool ArmWatch(int top_fd, bool subtree, const Arming& arming, InotifySet* set) {
  const std::uint32_t mask = InotifyMask(arming.filter);
  Walk walk;
  walk.arming = &arming;
  set->count = 0;
  set->changed = false;
  if (!subtree) {
    const bool armed = WatchTop(&walk, top_fd, mask | IN_ONLYDIR, &set->fds[0],
                                &set->top_watches[0]);
    if (armed) {
      set->count = 1;
    } else if (set->fds[0] >= 0) {
      close(set->fds[0]);
    }
    return armed;
  }
  RaiseDescriptorLimit();
  int walkers = WalkerCount();
  if (arming.most_instances > 0 && arming.most_instances < walkers) {
    walkers = arming.most_instances;
  }
  bool armed = WalkTree(&walk, top_fd, mask, walkers);
  if (armed && walk.restart.load()) {
    // Out of descriptors with several walkers: everything again, with one
    // instance of its own, so that watch descriptors rise from the start.
    // The first walk's instances watch on meanwhile: a change made in a
    // directory they watch, before the second walk watches it again, is
    // in them.
    CollectInstances(&walk, &walk.earlier, true);
    armed = WalkTree(&walk, top_fd, mask, 1) && !walk.restart.load();
    set->changed = armed && HeldChange(&walk.earlier, arming.filter);
    CloseInstances(&walk.earlier);
    walk.earlier.count = 0;
  }
  // A walk stopped from outside keeps what it armed, for its caller to
  // hand on.
  const bool stopped = StopAsked(&arming);
  CollectInstances(&walk, set, armed || stopped);
  return armed && !stopped;
}
