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
// The walk starts with the calling thread alone, and takes one more walker
// for every kRampWatches directories armed, up to one for each CPU: a small
// tree is walked by one thread with one instance, and a large one soon has
// them all. A walker makes its instance when it first takes work; one that
// cannot have a thread, its memory, an instance or a current directory of
// its own with /proc to name directories by is simply not there, and the
// others do its share. Names through /proc are learned from /proc itself
// (/proc/thread-self), whatever the pid namespace, and each walker checks
// once that its name of the top's descriptor leads to the top; where /proc
// cannot give such names, one walker walks alone in its own current
// directory. When descriptors run out while several walkers hold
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
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "rules.h"
#include "scan.h"
#include "tree.h"

namespace {

constexpr int kListingSize = 2048;

// One more walker joins for every this many directories armed, up to three.
constexpr int kRampWatches = 384;

// Directories a walker arms between two looks at whether to take on
// another walker.
constexpr int kRampBatch = 64;

struct Level {
  int fd;
  int used;  // bytes of listing that the last read returned
  int next;  // offset of the next entry to visit
  // Subdirectories not yet met, from the link count where the file system
  // keeps it exactly; -1 where it is not known. At 0 nothing more is read.
  long unseen;
  int depth;  // distance from the top
  dev_t device;
  ino_t inode;
  alignas(8) char listing[kListingSize];
};

// What the walk learns of each device, once per device and walker: whether
// its link counts are exact, and whether it is scanned. The table is small;
// a device that does not fit in it is learned again each time.
struct DeviceTrust {
  dev_t device;
  bool exact;
  bool remote;
};
constexpr int kDevices = 16;

// "TID/fd/N/" and a name.
constexpr int kProcNameSize = 32 + 256;

struct Walk;

// A walker's own: only its thread touches it while the walk runs.
struct Walker {
  Walk* walk;         // the walk it takes part in
  int inotify_fd;     // made when the walker first takes work, or -1
  int last_watch;     // the highest watch descriptor the instance gave out
  int top_watch;      // the top's watch in the instance, or -1
  int armed;          // watches the walker made
  int batch;          // of them, not yet counted in the walk's total
  bool own_cwd;       // false: directories are named through /proc
  char tid[16];       // the walker's thread as /proc numbers it
  int current_level;  // level whose directory the names are relative to
  int device_count;
  DeviceTrust devices[kDevices];
  char proc_name[kProcNameSize];  // without own_cwd: current level's prefix
  int proc_prefix;                // its length
  Level levels[kMaxDepth + 1];
};

// Work goes into the queue only for a walker that waits for it.
constexpr int kQueueSize = kMaxInstances;

// How many walkers there are, and the watches made, counted in batches
// while walkers join: on a cache line of their own, away from the flags
// that every walker reads at each entry. Atomic, and read unlocked; started
// and limit are written under the walk's lock.
struct alignas(64) Ramp {
  std::atomic<int> armed{0};
  std::atomic<int> started{0};  // walkers there are, or were tried
  std::atomic<int> limit{1};    // the most walkers to take
};

// What a walker's thread is started with.
struct Start {
  Walk* walk;
  int index;
};

// One arming's walks: what the walkers share, on the stack of the thread
// that arms the watch, which joins every other before it returns. The queue
// holds levels armed and open, waiting to be read: what a walker hands to
// another. A level that was begun comes with the rest of its listing, and
// its descriptor reads on from there. The queue holds only what a waiting
// walker will take at once, so it stays short.
struct Walk {
  Ramp ramp;

  // Set before any walker's thread starts, and only read while they run.
  const Arming* arming = nullptr;
  std::uint32_t mask = 0;
  dev_t top_device = 0;
  ino_t top_inode = 0;
  int top_fd = -1;  // open until the walk is over

  // Each written by the one walker that claimed the index under lock,
  // before that thread starts; joined by the arming thread once no thread
  // is starting any more.
  Start starts[kMaxInstances] = {};
  pthread_t threads[kMaxInstances] = {};

  // Guarded by lock: the queue, busy, done, starting, walkers and running
  // (walkers[0] is the arming thread's, written while it walks alone);
  // changed is signalled when the queue, done or starting change.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  Level queue[kQueueSize] = {};
  int head = 0;
  int count = 0;
  int busy = 0;       // walkers holding work
  bool done = false;  // nothing is left to do, or the walk stops
  int starting = 0;   // threads being started
  Walker* walkers[kMaxInstances] = {};
  bool running[kMaxInstances] = {};  // a thread to join

  // Atomic, read unlocked at every entry; written under lock.
  std::atomic<int> waiting{0};  // walkers waiting for work
  std::atomic<bool> failed{false};
  std::atomic<bool> restart{false};  // out of descriptors: walk again alone

  // unshare is refused, so that the threads share one current directory:
  // once there are several walkers, it is /proc/PID/task, and each walker
  // names a directory as TID/fd/N/NAME there, with PID and TID as /proc
  // numbers them, which in a pid namespace need not be the process's own.
  // Written by the first walker alone, before the second's thread starts.
  bool shared_cwd = false;

  // The first walk's instances, while a second walk runs after it ran out
  // of descriptors: the second walk's one walker alone touches them.
  InotifySet earlier = {};
};

// Errors that mean a directory below the top vanished, was replaced by
// something else, or may not be read: it is passed over. Its removal or
// replacement is a change in its parent, which is already watched.
bool IsPassedOver(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES ||
         error == ELOOP || error == EPERM;
}

bool IsOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// A directory that vanishes while it is read does not always say so with
// an error that IsPassedOver names: NFS says ESTALE, and on /proc the
// directories of a task that has just exited give what their code gives
// (the net directory's listing says EINVAL once the task has let go of its
// namespaces, which it does as it exits, zombie or reaped; the directories
// of a reaped one refuse to be searched with ESRCH). So after any
// other error from a call on a directory or its entry, the walk looks
// again before it fails, and passes over only what is gone: a directory
// whose own descriptor can no longer be asked (ENOENT, ESTALE, ESRCH) or
// shows no link, an entry that its parent no longer holds, or a listing of
// /proc that says EINVAL. Anything else, such as running out of watches
// (ENOSPC) or memory on a directory that is still there, fails the watch.
constexpr long kProcType = 0x9FA0;  // PROC_SUPER_MAGIC

bool IsGone(int error) {
  return IsPassedOver(error) || error == ESTALE || error == ESRCH;
}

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
         static_cast<long>(info.f_type) == kProcType;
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

// File systems whose directory link count is exactly 2 plus the number of
// subdirectories. Others may report 1 (btrfs, overlayfs) or a fixed 2
// (some network file systems): there every directory is read to the end.
bool KeepsDirectoryLinkCount(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x58465342:  // xfs
      return true;
    default:
      return false;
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
    const long type = static_cast<long>(info.f_type);
    trust = {device, KeepsDirectoryLinkCount(type),
             IsRemoteFileSystemType(type)};
  }
  if (walker->device_count < kDevices) {
    walker->devices[walker->device_count++] = trust;
  }
  return trust;
}

bool IsTop(const Walk* walk, const struct stat& status) {
  return status.st_dev == walk->top_device && status.st_ino == walk->top_inode;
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

// Stops every walker; what is left in the queue is closed by the walk. With
// restart, the walk is to run again with one walker rather than fail.
void Stop(Walk* walk, bool restart) {
  pthread_mutex_lock(&walk->lock);
  if (restart) {
    walk->restart.store(true);
  } else {
    walk->failed.store(true);
  }
  walk->done = true;
  pthread_cond_broadcast(&walk->changed);
  pthread_mutex_unlock(&walk->lock);
}

// Moves a level into another place: its fields and the part of its listing
// not yet visited, never the whole buffer, which would only cost memory.
void MoveLevel(Level* to, const Level& from) {
  to->fd = from.fd;
  to->used = from.used - from.next;
  to->next = 0;
  std::memcpy(to->listing, from.listing + from.next,
              static_cast<std::size_t>(to->used));
  to->unseen = from.unseen;
  to->depth = from.depth;
  to->device = from.device;
  to->inode = from.inode;
}

// Hands a level to a walker that is waiting for work. Returns false when
// none is, and the caller keeps it.
bool Share(Walk* walk, const Level& level) {
  pthread_mutex_lock(&walk->lock);
  const bool shared = !walk->done && walk->count < kQueueSize &&
                      walk->count < walk->waiting.load();
  if (shared) {
    MoveLevel(&walk->queue[(walk->head + walk->count) % kQueueSize], level);
    ++walk->count;
    pthread_cond_signal(&walk->changed);
  }
  pthread_mutex_unlock(&walk->lock);
  return shared;
}

// When a walker waits for work, hands it the shallowest level of the stack
// that may still hold some, which is the most work to give; the levels
// above move down one.
void GiveAway(Walker* walker, int* depth) {
  if (walker->walk->waiting.load(std::memory_order_relaxed) == 0) return;
  for (int i = 0; i < *depth; ++i) {
    Level* level = &walker->levels[i];
    if (level->unseen == 0) continue;
    if (!Share(walker->walk, *level)) return;
    std::memmove(level, level + 1,
                 sizeof(Level) * static_cast<std::size_t>(*depth - i - 1));
    --*depth;
    if (walker->current_level == i) {
      walker->current_level = -1;
    } else if (walker->current_level > i) {
      --walker->current_level;
    }
    return;
  }
}

bool StartWalkers(Walker* walker, int armed);

// Counts a watch the walker made; now and then, the walk's total decides
// whether another walker joins. Returns true when the walker names
// directories another way from now on.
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

// Waits for a directory to read, and makes it the walker's first level.
// holding says whether the walker had work until now. Returns false once
// the walk is over (the last busy walker found nothing left to do, or it
// stops), or when the walker cannot have the instance it needs, and leaves
// the walk: the level then goes back to the queue for another.
bool TakeWork(Walker* walker, bool holding) {
  Walk* walk = walker->walk;
  pthread_mutex_lock(&walk->lock);
  if (holding) --walk->busy;
  while (walk->count == 0 && !walk->done) {
    if (walk->busy == 0) {
      walk->done = true;
      pthread_cond_broadcast(&walk->changed);
      break;
    }
    walk->waiting.fetch_add(1);
    pthread_cond_wait(&walk->changed, &walk->lock);
    walk->waiting.fetch_sub(1);
  }
  const bool taken = !walk->done;
  if (taken) {
    MoveLevel(&walker->levels[0], walk->queue[walk->head]);
    walk->head = (walk->head + 1) % kQueueSize;
    --walk->count;
    ++walk->busy;
  }
  pthread_mutex_unlock(&walk->lock);
  if (!taken || walker->inotify_fd >= 0) return taken;

  walker->inotify_fd = inotify_init1(IN_CLOEXEC);
  if (walker->inotify_fd >= 0) return true;
  // The kernel's limit of instances, or of descriptors: the others walk.
  pthread_mutex_lock(&walk->lock);
  walk->head = (walk->head + kQueueSize - 1) % kQueueSize;
  MoveLevel(&walk->queue[walk->head], walker->levels[0]);
  ++walk->count;
  --walk->busy;
  pthread_cond_broadcast(&walk->changed);
  pthread_mutex_unlock(&walk->lock);
  return false;
}

// The name by which the walker looks up the entry of its current level:
// relative to its own current directory, or through /proc.
const char* EntryName(Walker* walker, const char* name) {
  if (walker->own_cwd) return name;
  const std::size_t length = std::strlen(name) + 1;
  std::memcpy(walker->proc_name + walker->proc_prefix, name, length);
  return walker->proc_name;
}

// Makes the level the one names are relative to. Returns false, with errno
// set, when its directory cannot become the current one.
bool EnterLevel(Walker* walker, int index) {
  const int fd = walker->levels[index].fd;
  if (walker->own_cwd) {
    if (fchdir(fd) != 0) return false;
  } else {
    // A directory that may be listed but not searched is not told here;
    // the lookups in it fail, and pass over.
    walker->proc_prefix =
        std::snprintf(walker->proc_name, sizeof walker->proc_name, "%s/fd/%d/",
                      walker->tid, fd);
  }
  walker->current_level = index;
  return true;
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
         walk->arming->wait_for_limit()) {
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

// Reads the directory of the walker's first level and everything below it
// that is not handed to another walker, depth first. New watches are looked
// up by one name relative to the directory being read, so that no whole
// path is ever built. Returns false when a directory could not be watched
// for a reason other than those IsPassedOver names, or the tree is too
// deep; stops early, with true, when the walk stops.
bool WalkFrom(Walker* walker) {
  Walk* walk = walker->walk;
  const std::uint32_t mask = walk->mask | IN_ONLYDIR | IN_DONT_FOLLOW;
  int depth = 1;
  walker->current_level = -1;

  while (depth > 0) {
    if (walk->failed.load(std::memory_order_relaxed) ||
        walk->restart.load(std::memory_order_relaxed)) {
      CloseLevels(walker, depth);
      return true;
    }
    Level* level = &walker->levels[depth - 1];
    if (level->unseen != 0 && level->next >= level->used) {
      const ssize_t bytes =
          getdents64(level->fd, level->listing, sizeof level->listing);
      // A directory deleted while it is read lists nothing more; its
      // deletion already ends the wait.
      if (bytes < 0 && !IsPassedOver(errno) &&
          !ListingVanished(level->fd, errno)) {
        CloseLevels(walker, depth);
        return false;
      }
      level->used = bytes > 0 ? static_cast<int>(bytes) : 0;
      level->next = 0;
    }
    if (level->unseen == 0 || level->next >= level->used) {
      close(level->fd);
      --depth;
      continue;
    }

    const dirent64* entry =
        reinterpret_cast<const dirent64*>(level->listing + level->next);
    level->next += entry->d_reclen;
    if (!MayBeSubdirectory(entry)) continue;

    if (walker->current_level != depth - 1 && !EnterLevel(walker, depth - 1)) {
      // A directory that may be read but not searched, or that is gone:
      // nothing below it can be looked up.
      if (IsGone(errno) || Vanished(level->fd)) {
        level->unseen = 0;
        continue;
      }
      CloseLevels(walker, depth);
      return false;
    }
    const char* name = EntryName(walker, entry->d_name);

    const int watch = AddWatch(walk, walker->inotify_fd, name, mask);
    if (watch < 0) {
      if (IsPassedOver(errno) || EntryVanished(level->fd, entry->d_name)) {
        continue;
      }
      CloseLevels(walker, depth);
      return false;
    }
    if (level->unseen > 0) --level->unseen;
    if (watch <= walker->last_watch) continue;
    walker->last_watch = watch;
    if (CountWatch(walker)) {
      EnterLevel(walker, depth - 1);
      name = EntryName(walker, entry->d_name);
    }

    // The link count is read after the watch is armed: a subdirectory made
    // after this point ends the wait, and every one made before it counts.
    struct stat status {};
    if (fstatat(level->fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (IsGone(errno) || Vanished(level->fd)) continue;
      CloseLevels(walker, depth);
      return false;
    }
    if (!S_ISDIR(status.st_mode)) continue;
    if (IsAncestor(walker, depth, status)) {
      // The top's own attributes do not count in this instance either.
      if (IsTop(walk, status)) walker->top_watch = watch;
      continue;
    }
    // A tree deeper than the walk can hold fails rather than be half
    // watched, whether or not its deepest directories would be opened.
    const int below_top = level->depth + 1;
    if (below_top > kMaxDepth) {
      CloseLevels(walker, depth);
      return false;
    }
    const DeviceTrust trust = LearnDevice(walker, status.st_dev, name);
    // A mount of a file system that inotify cannot hear all of: scanned
    // from here down, on its own device.
    const bool scanned = status.st_dev != level->device && trust.remote;
    long unseen = -1;
    if (status.st_nlink >= 2 && trust.exact) {
      unseen = static_cast<long>(status.st_nlink) - 2;
      if (unseen == 0 && !scanned) continue;
    }

    int fd = openat(level->fd, entry->d_name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && IsOutOfDescriptors(errno) && ReleaseQuietEarlier(walk)) {
      fd = openat(level->fd, entry->d_name,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const bool out = IsOutOfDescriptors(errno);
      if (IsPassedOver(errno) ||
          (!out && EntryVanished(level->fd, entry->d_name))) {
        continue;
      }
      // Other walkers may hold the descriptors that one alone would have.
      const bool restart =
          out && walk->ramp.started.load() > 1 && walk->ramp.limit.load() > 1;
      CloseLevels(walker, depth);
      if (restart) Stop(walk, true);
      return restart;
    }
    if (scanned) {
      if (!AddScanRoot(walk->arming->scan, fd, true, true)) {
        close(fd);
        CloseLevels(walker, depth);
        return false;
      }
      if (unseen == 0) {
        close(fd);
        continue;
      }
    }
    Level* next = &walker->levels[depth++];
    next->fd = fd;
    next->used = 0;
    next->next = 0;
    next->unseen = unseen;
    next->depth = below_top;
    next->device = status.st_dev;
    next->inode = status.st_ino;
    // A begun level above it is more work to give; failing one, the child.
    GiveAway(walker, &depth);
  }
  return true;
}

// Walks while there is work, until the walk is over.
void TakePart(Walker* walker) {
  bool holding = false;
  while (TakeWork(walker, holding)) {
    holding = true;
    if (!WalkFrom(walker)) Stop(walker->walk, false);
  }
}

// The calling thread's directory in /proc, as /proc itself names it:
// "PID/task/TID". In a pid namespace whose /proc is not its own (a
// container given the host's), getpid() and gettid() are the namespace's
// numbers, and names built from them lead to other processes or nowhere;
// /proc/thread-self is resolved by /proc. Returns false when it cannot be
// read (no /proc, one that does not show the process, a kernel before
// 3.17).
bool ReadThreadSelf(char* link, std::size_t size) {
  const ssize_t length = readlink("/proc/thread-self", link, size - 1);
  if (length <= 0) return false;
  link[length] = '\0';
  return true;
}

// Learns the walker's number in /proc, for names relative to the task
// directory that the threads share as their current directory, and checks
// once that the name of a descriptor leads to what it holds: the top's,
// whose device and inode are known. Returns false when it does not, and
// the walker cannot name directories through /proc.
bool LearnProcName(Walker* walker) {
  char link[64];
  if (!ReadThreadSelf(link, sizeof link)) return false;
  const char* tid = std::strrchr(link, '/');
  if (tid == nullptr || std::strlen(tid + 1) >= sizeof walker->tid) {
    return false;
  }
  std::memcpy(walker->tid, tid + 1, std::strlen(tid + 1) + 1);
  char name[48];
  const Walk* walk = walker->walk;
  std::snprintf(name, sizeof name, "%s/fd/%d", walker->tid, walk->top_fd);
  struct stat status {};
  return stat(name, &status) == 0 && IsTop(walk, status);
}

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

// Where the threads share one current directory, makes it the process's
// task directory in /proc, and the walker alone until now names
// directories there too. Returns false when that cannot be; the current
// directory may have moved, and the walker goes on with its own.
bool ShareCurrentDirectory(Walker* walker) {
  walker->current_level = -1;
  char link[64];
  if (!ReadThreadSelf(link, sizeof link)) return false;
  char* tid = std::strrchr(link, '/');
  if (tid == nullptr) return false;
  *tid = '\0';
  char name[80];
  std::snprintf(name, sizeof name, "/proc/%s", link);
  if (chdir(name) != 0 || !LearnProcName(walker)) return false;
  walker->own_cwd = false;
  return true;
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

void* CloseInstance(void* argument) {
  close(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)));
  return nullptr;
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
  while (*fd < 0 && errno == EMFILE && walk->arming->wait_for_limit()) {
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

// How many walkers the CPUs that the process may run on call for: one for
// each, from 1 up to kMaxInstances.
int WalkerCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int count = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) count = CPU_COUNT(&cpus);
  if (count < 1) count = 1;
  return count < kMaxInstances ? count : kMaxInstances;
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

  TakePart(walker);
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
  return !walk->failed.load();
}

}  // namespace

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
  bool armed = WalkTree(&walk, top_fd, mask, WalkerCount());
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
  CollectInstances(&walk, set, armed);
  return armed;
}

void CloseInstances(const InotifySet* set) {
  pthread_t threads[kMaxInstances];
  bool started[kMaxInstances] = {};
  for (int i = 1; i < set->count; ++i) {
    void* argument =
        reinterpret_cast<void*>(static_cast<std::intptr_t>(set->fds[i]));
    started[i] = StartThread(&threads[i], CloseInstance, argument);
    if (!started[i]) close(set->fds[i]);
  }
  if (set->count > 0) close(set->fds[0]);
  for (int i = 1; i < set->count; ++i) {
    if (started[i]) pthread_join(threads[i], nullptr);
  }
}
