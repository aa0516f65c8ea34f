// The scan of directories on network and FUSE file systems. A scan walks
// each root depth first on one fixed stack of levels, as the subtree walk
// does, stats every entry, and adds a 64-bit hash of what a change could
// alter to one sum: the entry's place (a hash of the names from the root),
// name, inode, type and permissions, owner, size, and last-write and change
// times. Access times are left out, as the watch leaves them out. The sum
// does not depend on the order of the listing, and memory follows the depth
// of the tree, never its size. An entry that vanishes or cannot be read
// adds the error in its place, so it too changes the sum.
//
// On FUSE the inode is left out: clients whose protocol has no inode
// numbers (sshfs, gvfs) report node numbers that are handed out anew
// whenever the kernel forgets a node, which is no change. A file or
// directory replaced by another of the same name is still told by its
// change time, which a rename, a creation or a copy sets; and the top,
// whose own attributes do not count, by its last-write time, which a new
// directory has of its own.
//
// The first scan, the baseline, runs after the watch is armed, and a
// change made meanwhile in a part it has not reached yet would go into it
// unseen. So during the baseline an entry whose change time is at or after
// the moment the watch was armed is a change already; so is a last-write
// time of the top's at or after it, once its entries are read. A time later
// than this machine's clock at the moment the scan read it, by more than a
// server's clock may run ahead (kClockLead), is no change made while the
// watch was armed but a stamp from the future (a tar, rsync -t or cp -p of
// files made where the clock ran ahead): it goes into the digest like any
// other, so a later change of the entry still ends the wait.

#include "scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "filesystems.h"
#include "names.h"
#include "tree.h"

namespace {

constexpr int kListingSize = 4096;

struct ScanLevel {
  int fd;
  int used;
  int next;
  std::uint64_t place;  // hash of the names from the root to here
  alignas(8) char listing[kListingSize];
};

}  // namespace

// Mapped with the first root, so that a tree with nothing to scan never
// has it.
struct ScanStack {
  ScanLevel levels[kMaxDepth + 1];
};

namespace {

void Enter(ScanLevel* level, int fd, std::uint64_t place) {
  level->fd = fd;
  level->used = 0;
  level->next = 0;
  level->place = place;
}

// How often, in entries, the scan asks whether to stop.
constexpr int kStopEvery = 32;

std::uint64_t Mix(std::uint64_t hash, std::uint64_t value) {
  // splitmix64's finaliser over the running value.
  hash ^= value + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
  hash ^= hash >> 30;
  hash *= 0xBF58476D1CE4E5B9ULL;
  hash ^= hash >> 27;
  hash *= 0x94D049BB133111EBULL;
  hash ^= hash >> 31;
  return hash;
}

std::uint64_t MixName(std::uint64_t hash, const char* name) {
  // FNV-1a over the bytes, then mixed in.
  std::uint64_t fnv = 0xCBF29CE484222325ULL;
  for (const char* c = name; *c != '\0'; ++c) {
    fnv = (fnv ^ static_cast<unsigned char>(*c)) * 0x100000001B3ULL;
  }
  return Mix(hash, fnv);
}

std::uint64_t StatusHash(std::uint64_t place, const struct stat& status,
                         bool with_inode) {
  std::uint64_t hash = Mix(place, with_inode ? status.st_ino : 0);
  hash = Mix(hash, status.st_mode);
  hash = Mix(hash, status.st_uid);
  hash = Mix(hash, status.st_gid);
  hash = Mix(hash, static_cast<std::uint64_t>(status.st_size));
  hash = Mix(hash, static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  hash = Mix(hash, static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
  hash = Mix(hash, static_cast<std::uint64_t>(status.st_ctim.tv_sec));
  return Mix(hash, static_cast<std::uint64_t>(status.st_ctim.tv_nsec));
}

// What stands in the sum for an entry that could not be read.
std::uint64_t ErrorHash(std::uint64_t place, int error) {
  return Mix(Mix(place, 0xE7707ULL), static_cast<std::uint64_t>(error));
}

// Whether the time is at or after since. A time in whole seconds, as file
// systems without finer times give it, is compared in whole seconds: a
// change in the second the watch was armed counts rather than be lost.
bool AtOrAfter(const struct timespec& time, const struct timespec& since) {
  if (time.tv_nsec == 0) return time.tv_sec >= since.tv_sec;
  return time.tv_sec > since.tv_sec ||
         (time.tv_sec == since.tv_sec && time.tv_nsec >= since.tv_nsec);
}

// How far a file server's clock may run ahead of this machine's, in
// seconds, for a change it stamps during the baseline to count. FAT, and
// SMB servers that keep it, round last-write times up to the next even
// second, and clocks kept by NTP differ by far less than a second; 5 s also
// covers a server clock a few seconds ahead. A stamp later than that, as
// the clock stood when the scan read it, is taken as made in the future
// rather than now: counting it would end every wait at once until the clock
// passed it, and a loop around the wait would spin. The cost: on a server
// whose clock runs ahead by more than this, a change made during the
// baseline to an entry the scan has not reached yet may be missed.
constexpr time_t kClockLead = 5;

// Whether a time read during the baseline is a change made since: at or
// after since, and no later than the clock now, as the scan has just read
// it, plus kClockLead.
bool ChangedSince(const struct timespec& time, const struct timespec& since) {
  if (!AtOrAfter(time, since)) return false;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t latest = now.tv_sec + kClockLead;
  return time.tv_sec < latest ||
         (time.tv_sec == latest && time.tv_nsec <= now.tv_nsec);
}

void CloseBelowRoot(ScanStack* stack, int depth) {
  for (int i = 1; i < depth; ++i) close(stack->levels[i].fd);
}

// Adds to *sum everything below the root open as fd, on the root's device
// (or its entries only, when not deep); the root stays open. With since,
// an entry changed at or after it ends the scan as a change.
ScanOutcome ScanTree(ScanStack* stack, int fd, std::uint64_t place,
                     const ScanRoot& root, const struct timespec* since,
                     std::uint64_t* sum, ScanStop stop) {
  int depth = 1;
  Enter(&stack->levels[0], fd, place);
  int until_stop = kStopEvery;
  while (depth > 0) {
    ScanLevel* level = &stack->levels[depth - 1];
    if (--until_stop == 0) {
      until_stop = kStopEvery;
      if (stop.must_stop(stop.context)) {
        CloseBelowRoot(stack, depth);
        return kScanStopped;
      }
    }
    if (level->next >= level->used) {
      const ssize_t bytes =
          getdents64(level->fd, level->listing, sizeof level->listing);
      if (bytes < 0) *sum += ErrorHash(level->place, errno);
      if (bytes <= 0) {
        if (depth > 1) close(level->fd);
        --depth;
        continue;
      }
      level->used = static_cast<int>(bytes);
      level->next = 0;
    }
    const dirent64* entry =
        reinterpret_cast<const dirent64*>(level->listing + level->next);
    level->next += entry->d_reclen;
    const char* name = entry->d_name;
    if (IsDotOrDotDot(name)) continue;
    const std::uint64_t entry_place = MixName(level->place, name);
    struct stat status {};
    if (fstatat(level->fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      *sum += ErrorHash(entry_place, errno);
      continue;
    }
    if (since != nullptr && ChangedSince(status.st_ctim, *since)) {
      CloseBelowRoot(stack, depth);
      return kScanChanged;
    }
    *sum += StatusHash(entry_place, status, root.stable_inodes);
    // Other devices below are scanned as roots of their own, or watched.
    if (!root.deep || !S_ISDIR(status.st_mode) ||
        status.st_dev != root.device) {
      continue;
    }
    const int child = openat(level->fd, name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      *sum += ErrorHash(entry_place, errno);
      continue;
    }
    if (depth > kMaxDepth) {
      // The walk refuses a tree this deep; one that grew so deep since is
      // a change.
      close(child);
      *sum += ErrorHash(entry_place, ELOOP);
      continue;
    }
    Enter(&stack->levels[depth++], child, entry_place);
  }
  return kScanDone;
}

}  // namespace

void OpenScanSet(ScanSet* scan) {
  pthread_mutex_init(&scan->lock, nullptr);
  scan->count = 0;
  scan->stack = nullptr;
}

void CloseScanSet(ScanSet* scan) {
  if (scan->stack != nullptr) UnmapRecord(scan->stack);
  scan->stack = nullptr;
  pthread_mutex_destroy(&scan->lock);
}

bool AddScanRoot(ScanSet* scan, int fd, bool deep, bool own) {
  struct stat status {};
  struct statfs info {};
  if (fstat(fd, &status) != 0 || fstatfs(fd, &info) != 0) return false;
  char path[PATH_MAX];
  if (!DirectoryPath(fd, path, sizeof path)) return false;
  pthread_mutex_lock(&scan->lock);
  if (scan->stack == nullptr) scan->stack = MapRecord<ScanStack>();
  bool added = scan->stack != nullptr;
  bool known = false;
  for (int i = 0; added && i < scan->count; ++i) {
    // Met again, by a walk that started over.
    known = known || std::strcmp(scan->roots[i].path, path) == 0;
  }
  if (added && !known) {
    added = scan->count < kMaxScanRoots;
    if (added) {
      ScanRoot* root = &scan->roots[scan->count++];
      std::memcpy(root->path, path, std::strlen(path) + 1);
      root->device = status.st_dev;
      root->inode = status.st_ino;
      root->deep = deep;
      root->own = own;
      root->stable_inodes =
          KindOfFileSystem(static_cast<long>(info.f_type)).stable_inodes;
    }
  }
  pthread_mutex_unlock(&scan->lock);
  return added;
}

ScanOutcome ScanRoots(ScanSet* scan, std::uint64_t* digest, ScanStop stop,
                      const struct timespec* since) {
  std::uint64_t sum = 0;
  for (int i = 0; i < scan->count; ++i) {
    const ScanRoot& root = scan->roots[i];
    const std::uint64_t place = Mix(0, static_cast<std::uint64_t>(i));
    const int fd =
        open(root.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      sum += ErrorHash(place, errno);
      continue;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_dev != root.device ||
        (root.stable_inodes && status.st_ino != root.inode)) {
      // Replaced, renamed away or unmounted since the watch was armed.
      close(fd);
      sum += ErrorHash(place, ESTALE);
      continue;
    }
    if (root.own) {
      sum += StatusHash(place, status, root.stable_inodes);
    } else if (!root.stable_inodes) {
      // Where the inode cannot tell a replaced top, its last-write time
      // does; its other attributes are its own.
      sum += Mix(Mix(place, static_cast<std::uint64_t>(status.st_mtim.tv_sec)),
                 static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
    }
    const struct timespec& changed = root.own ? status.st_ctim : status.st_mtim;
    ScanOutcome outcome =
        since != nullptr && ChangedSince(changed, *since)
            ? kScanChanged
            : ScanTree(scan->stack, fd, place, root, since, &sum, stop);
    // An entry of the top removed during the baseline, before it was read.
    if (outcome == kScanDone && since != nullptr && !root.own &&
        fstat(fd, &status) == 0 && ChangedSince(status.st_mtim, *since)) {
      outcome = kScanChanged;
    }
    close(fd);
    if (outcome != kScanDone) return outcome;
  }
  *digest = sum;
  return kScanDone;
}
