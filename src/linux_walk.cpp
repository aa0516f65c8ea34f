// The parallel subtree walk. Each walker thread has its own inotify
// instance, its own current directory (unshare(CLONE_FS)), and a fixed
// stack of levels, one for each directory between the one it started from
// and the one it reads: memory follows the depth of the tree and the number
// of threads, never the size of the tree.
//
// A directory is armed, by the walker that meets it in its parent's
// listing, before anything in it is read: a directory made during the walk
// in a watched one already ends the wait. The walker then opens it and
// either hands it to a walker that is waiting for work, through a small
// fixed queue, or descends into it itself. The walk ends when no walker has
// work and the queue is empty, or at the first failure, which stops every
// walker.
//
// Loops (a bind mount that shows an ancestor) end in three ways: the kernel
// hands out watch descriptors in rising order and gives an inode that the
// instance already watches its old one, so a walker never reads a directory
// twice; a directory whose device and inode are those of one on the
// walker's own stack, or of the top, is not read again; and so at worst a
// directory is read once by each walker. A bind mount that shows a sibling
// rather than an ancestor is read again by a walker that has not read it,
// and its directories are then watched in two instances, which changes
// nothing but the cost.

#include "linux_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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
#include <cstring>

#include "linux_scan.h"

namespace {

constexpr int kListingSize = 2048;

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

struct Walker {
  int inotify_fd;
  int last_watch;     // the highest watch descriptor the instance gave out
  int removed_watch;  // a watch the walk removed again, or -1
  int current_level;  // level whose directory is the current one, or -1
  int device_count;
  DeviceTrust devices[kDevices];
  Level levels[kMaxDepth + 1];
};

Walker g_walkers[kMaxInstances];

// Work goes into the queue only for a walker that waits for it.
constexpr int kQueueSize = kMaxInstances;

// What the walkers share. The queue holds levels armed and open, waiting to
// be read: what a walker hands to another. A level that was begun comes
// with the rest of its listing, and its descriptor reads on from there. The
// queue holds only what a waiting walker will take at once, so it stays
// short.
struct Shared {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  Level queue[kQueueSize] = {};
  int head = 0;
  int count = 0;
  int busy = 0;                 // walkers not waiting for work
  bool done = false;            // nothing is left to do, or a walker failed
  std::atomic<int> waiting{0};  // walkers waiting for work; read unlocked
  std::atomic<bool> failed{false};
  std::uint32_t mask = 0;
  dev_t top_device = 0;
  ino_t top_inode = 0;
};

Shared g_shared;

// Errors that mean a directory below the top vanished, was replaced by
// something else, or may not be read: it is passed over. Its removal or
// replacement is a change in its parent, which is already watched.
bool IsPassedOver(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES ||
         error == ELOOP || error == EPERM;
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

// What the device of the directory name (in the current directory) is.
// One that cannot be asked is trusted for nothing, and is scanned.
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

// Whether the directory is the top or one on the walker's stack: a loop.
bool IsAncestor(const Walker* walker, int depth, const struct stat& status) {
  if (status.st_dev == g_shared.top_device &&
      status.st_ino == g_shared.top_inode) {
    return true;
  }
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

// Stops every walker; what is left in the queue is closed by WatchTree.
void Fail() {
  pthread_mutex_lock(&g_shared.lock);
  g_shared.failed.store(true);
  g_shared.done = true;
  pthread_cond_broadcast(&g_shared.changed);
  pthread_mutex_unlock(&g_shared.lock);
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
bool Share(const Level& level) {
  pthread_mutex_lock(&g_shared.lock);
  const bool shared = !g_shared.done && g_shared.count < kQueueSize &&
                      g_shared.count < g_shared.waiting.load();
  if (shared) {
    MoveLevel(&g_shared.queue[(g_shared.head + g_shared.count) % kQueueSize],
              level);
    ++g_shared.count;
    pthread_cond_signal(&g_shared.changed);
  }
  pthread_mutex_unlock(&g_shared.lock);
  return shared;
}

// When a walker waits for work, hands it the shallowest level of the stack
// that may still hold some, which is the most work to give; the levels
// above move down one.
void GiveAway(Walker* walker, int* depth) {
  if (g_shared.waiting.load(std::memory_order_relaxed) == 0) return;
  for (int i = 0; i < *depth; ++i) {
    Level* level = &walker->levels[i];
    if (level->unseen == 0) continue;
    if (!Share(*level)) return;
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

// A walker that has no work left, for good.
void Leave() {
  pthread_mutex_lock(&g_shared.lock);
  if (--g_shared.busy == 0 && g_shared.count == 0) {
    g_shared.done = true;
    pthread_cond_broadcast(&g_shared.changed);
  }
  pthread_mutex_unlock(&g_shared.lock);
}

// Waits for a directory to read, and makes it the walker's first level.
// Returns false once the walk is over: the last busy walker found nothing
// left to do, or one failed.
bool TakeWork(Walker* walker) {
  pthread_mutex_lock(&g_shared.lock);
  --g_shared.busy;
  while (g_shared.count == 0 && !g_shared.done) {
    if (g_shared.busy == 0) {
      g_shared.done = true;
      pthread_cond_broadcast(&g_shared.changed);
      break;
    }
    g_shared.waiting.fetch_add(1);
    pthread_cond_wait(&g_shared.changed, &g_shared.lock);
    g_shared.waiting.fetch_sub(1);
  }
  const bool taken = !g_shared.done;
  if (taken) {
    MoveLevel(&walker->levels[0], g_shared.queue[g_shared.head]);
    g_shared.head = (g_shared.head + 1) % kQueueSize;
    --g_shared.count;
    ++g_shared.busy;
  }
  pthread_mutex_unlock(&g_shared.lock);
  return taken;
}

// Reads the directory of the walker's first level and everything below it
// that is not handed to another walker, depth first. New watches are looked up
// by one name relative to the current directory, which the walker moves to the
// parent being read, so that no whole path is ever built. Returns false when a
// directory could not be watched for a reason other than those IsPassedOver
// names, or the tree is too deep; stops early, with true, when another
// walker failed.
bool WalkFrom(Walker* walker) {
  const std::uint32_t mask = g_shared.mask | IN_ONLYDIR | IN_DONT_FOLLOW;
  int depth = 1;
  walker->current_level = -1;

  while (depth > 0) {
    if (g_shared.failed.load(std::memory_order_relaxed)) {
      CloseLevels(walker, depth);
      return true;
    }
    Level* level = &walker->levels[depth - 1];
    if (level->unseen != 0 && level->next >= level->used) {
      const ssize_t bytes =
          getdents64(level->fd, level->listing, sizeof level->listing);
      // A directory deleted while it is read lists nothing more; its
      // deletion already ends the wait.
      if (bytes < 0 && !IsPassedOver(errno)) {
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

    if (walker->current_level != depth - 1) {
      if (fchdir(level->fd) != 0) {
        // A directory that may be read but not searched: nothing below it
        // can be looked up.
        if (IsPassedOver(errno)) {
          level->unseen = 0;
          continue;
        }
        CloseLevels(walker, depth);
        return false;
      }
      walker->current_level = depth - 1;
    }

    const int watch =
        inotify_add_watch(walker->inotify_fd, entry->d_name, mask);
    if (watch < 0) {
      if (IsPassedOver(errno)) continue;
      CloseLevels(walker, depth);
      return false;
    }
    if (level->unseen > 0) --level->unseen;
    if (watch <= walker->last_watch) continue;
    walker->last_watch = watch;

    // The link count is read after the watch is armed: a subdirectory made
    // after this point ends the wait, and every one made before it counts.
    struct stat status {};
    if (fstatat(level->fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (IsPassedOver(errno)) continue;
      CloseLevels(walker, depth);
      return false;
    }
    if (!S_ISDIR(status.st_mode)) continue;
    if (IsAncestor(walker, depth, status)) {
      // The top's own attributes do not count, so it keeps one watch only.
      if (status.st_dev == g_shared.top_device &&
          status.st_ino == g_shared.top_inode) {
        inotify_rm_watch(walker->inotify_fd, watch);
        walker->removed_watch = watch;
      }
      continue;
    }
    // A tree deeper than the walk can hold fails rather than be half
    // watched, whether or not its deepest directories would be opened.
    const int below_top = level->depth + 1;
    if (below_top > kMaxDepth) {
      CloseLevels(walker, depth);
      return false;
    }
    const DeviceTrust trust = LearnDevice(walker, status.st_dev, entry->d_name);
    // A mount of a file system that inotify cannot hear all of: scanned
    // from here down, on its own device.
    const bool scanned = status.st_dev != level->device && trust.remote;
    long unseen = -1;
    if (status.st_nlink >= 2 && trust.exact) {
      unseen = static_cast<long>(status.st_nlink) - 2;
      if (unseen == 0 && !scanned) continue;
    }

    const int fd = openat(level->fd, entry->d_name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (IsPassedOver(errno)) continue;
      CloseLevels(walker, depth);
      return false;
    }
    if (scanned) {
      walker->current_level = -1;  // AddScanRoot moves it
      if (!AddScanRoot(fd, true, true)) {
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

void* RunWalker(void* argument) {
  Walker* walker = static_cast<Walker*>(argument);
  const bool own_thread = walker != &g_walkers[0];
  // Each walker moves a current directory of its own.
  if (own_thread && unshare(CLONE_FS) != 0) {
    Leave();
    return nullptr;
  }
  while (TakeWork(walker)) {
    if (!WalkFrom(walker)) Fail();
  }
  // The thread's current directory must not outlive the walk inside the
  // tree, even for the moment the thread takes to end.
  if (own_thread && chdir("/") != 0) Fail();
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

void* CloseInstance(void* argument) {
  close(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)));
  return nullptr;
}

}  // namespace

int WalkerCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int count = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) count = CPU_COUNT(&cpus);
  if (count < 1) count = 1;
  return count < kMaxInstances ? count : kMaxInstances;
}

bool WatchTree(const int* instances, int count, int top_fd, int top_watch,
               std::uint32_t mask) {
  RaiseDescriptorLimit();
  struct stat status {};
  if (fstat(top_fd, &status) != 0) return false;
  // The walk closes every directory it reads; the top stays the caller's.
  const int fd = fcntl(top_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;

  g_shared.mask = mask;
  g_shared.top_device = status.st_dev;
  g_shared.top_inode = status.st_ino;
  Level* top = &g_shared.queue[0];
  top->fd = fd;
  top->used = 0;
  top->next = 0;
  top->unseen = -1;
  top->depth = 0;
  top->device = status.st_dev;
  top->inode = status.st_ino;
  g_shared.head = 0;
  g_shared.count = 1;
  g_shared.busy = count;
  g_shared.done = false;
  g_shared.failed.store(false);
  for (int i = 0; i < count; ++i) {
    Walker* walker = &g_walkers[i];
    walker->inotify_fd = instances[i];
    walker->last_watch = i == 0 ? top_watch : 0;
    walker->removed_watch = -1;
    walker->current_level = -1;
    walker->device_count = 0;
  }

  pthread_t threads[kMaxInstances];
  bool started[kMaxInstances] = {};
  for (int i = 1; i < count; ++i) {
    started[i] = StartThread(&threads[i], RunWalker, &g_walkers[i]);
    if (!started[i]) Leave();
  }
  RunWalker(&g_walkers[0]);
  for (int i = 1; i < count; ++i) {
    if (started[i]) pthread_join(threads[i], nullptr);
  }

  // After a failure, directories may be left waiting in the queue.
  for (; g_shared.count > 0; --g_shared.count) {
    close(g_shared.queue[g_shared.head].fd);
    g_shared.head = (g_shared.head + 1) % kQueueSize;
  }
  return !g_shared.failed.load();
}

bool RemovedByWalk(int instance, int watch) {
  return g_walkers[instance].removed_watch == watch;
}

void CloseInstances(const int* instances, int count) {
  pthread_t threads[kMaxInstances];
  bool started[kMaxInstances] = {};
  for (int i = 1; i < count; ++i) {
    void* argument =
        reinterpret_cast<void*>(static_cast<std::intptr_t>(instances[i]));
    started[i] = StartThread(&threads[i], CloseInstance, argument);
    if (!started[i]) close(instances[i]);
  }
  close(instances[0]);
  for (int i = 1; i < count; ++i) {
    if (started[i]) pthread_join(threads[i], nullptr);
  }
}
