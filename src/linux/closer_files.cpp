// The closer files (closer_files.h).
//
// The kernel counts a process's inotify watches and instances against the
// limits of its user in its user namespace, and against those of the
// namespace's owner in the namespace above, and so on up to the first
// namespace, whose limits are fs.inotify's; a namespace is made without
// limits of its own (INT_MAX), so that those above count alone until its
// root sets some. A closer file stands for one such count:
// /tmp/tolvane-close.UID.NS, the closer's effective user and user
// namespace. A closer takes a shared lock on its own; only closers do, so
// a process that merely has a closer's name holds none. The last closer to
// end removes the file under an exclusive lock; one killed before leaves
// the file behind, empty, and a run that finds no lock on it removes it.
//
// A run that meets a limit asks the kernel which process holds a lock
// (F_GETLK) on its own namespace's file first. Where none does, it looks at
// every closer file in /tmp that is its user's (the same user of the
// kernel's, whatever the namespace calls it), and a holder counts where
// - it lies in a namespace below this one, on a way down whose first
//   namespace this user made: the kernel charges its watches to this user
//   here too;
// - this namespace sets no limit of its own on what was met, and the holder
//   lies neither here nor below: in a namespace above or beside, whose
//   counts, the same user's, are the ones met. A namespace that sets its
//   own limit is taken to have met it, which no closer elsewhere frees.
//
// What it cannot: tell where a holder lies that this pid namespace does not
// show (it counts only as one above); see a closer of another user of the
// kernel's that is charged to this one (a user of a container other than
// its root, charged to its owner above); see a closer whose /tmp is not
// this one. A file named by another user in its place keeps this user's
// closers from saying anything: a run then fails as it would without them.

#include "closer_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDirectory[] = "/tmp/";
constexpr char kPrefix[] = "tolvane-close.";

// How deep below this namespace a holder's is looked for.
constexpr int kMostLevels = 32;

// Where a holder's user namespace lies from this process's.
enum class Lies { kElsewhere, kHereOrBelow, kChargedHere };

// A lock of the whole closer file, of the given type.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_ino == other.st_ino && one.st_dev == other.st_dev;
}

// This process's user namespace, 0 where /proc does not tell.
unsigned long long OwnNamespace() {
  struct stat space {};
  return stat("/proc/self/ns/user", &space) == 0 ? space.st_ino : 0;
}

// Climbs from the namespace open as fd (which it closes) to this one:
// whether it is below, and whether this user made the last one on the way.
Lies Climb(int fd, unsigned long long own) {
  struct stat space {};
  if (fstat(fd, &space) == 0 && space.st_ino == own) {
    close(fd);
    return Lies::kHereOrBelow;
  }
  for (int level = 0; level < kMostLevels; ++level) {
    const int parent = ioctl(fd, NS_GET_PARENT);
    if (parent < 0) break;
    uid_t owner = 0;
    const bool here = fstat(parent, &space) == 0 && space.st_ino == own;
    const bool mine =
        ioctl(fd, NS_GET_OWNER_UID, &owner) == 0 && owner == geteuid();
    close(fd);
    fd = parent;
    if (here) {
      close(fd);
      return mine ? Lies::kChargedHere : Lies::kHereOrBelow;
    }
  }
  close(fd);
  return Lies::kElsewhere;
}

// Where the holder's user namespace lies: one this process cannot open is
// above it, beside it, or not shown.
Lies WhereLies(pid_t holder, unsigned long long own) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/ns/user", holder);
  const int fd = holder > 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  return fd < 0 ? Lies::kElsewhere : Climb(fd, own);
}

// Whether this user namespace sets a limit of its own on what error says
// was met; unread, it is taken as set.
bool OwnLimitSet(int error) {
  const char* path = error == ENOSPC ? "/proc/sys/user/max_inotify_watches"
                                     : "/proc/sys/user/max_inotify_instances";
  char limit[32] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const ssize_t bytes = read(fd, limit, sizeof limit - 1);
  close(fd);
  return bytes <= 0 || std::strtol(limit, nullptr, 10) != INT_MAX;
}

// Whether the holder of a closer file of another namespace counts.
bool Counts(pid_t holder, unsigned long long own, bool above) {
  const Lies lies = WhereLies(holder, own);
  return lies == Lies::kChargedHere || (above && lies == Lies::kElsewhere);
}

// The first holder that this pid namespace shows and that counts among
// the closer files in the listing read from /tmp, with its file's name in
// path, or -1; *unseen becomes 0 where one that it does not show counts.
pid_t CountingIn(const char* listing, ssize_t bytes, bool above, char* path,
                 pid_t* unseen) {
  const unsigned long long own = OwnNamespace();
  for (ssize_t offset = 0; offset < bytes;) {
    const dirent64* entry = reinterpret_cast<const dirent64*>(listing + offset);
    offset += entry->d_reclen;
    if (std::strncmp(entry->d_name, kPrefix, sizeof kPrefix - 1) != 0 ||
        std::strlen(entry->d_name) + sizeof kDirectory > kCloserFileSize) {
      continue;
    }
    std::snprintf(path, kCloserFileSize, "%s%s", kDirectory, entry->d_name);
    const pid_t holder = LockHolder(path);
    if (holder < 0 || !Counts(holder, own, above)) continue;
    if (holder > 0) return holder;
    *unseen = 0;
  }
  return -1;
}

// A closer of this user's in another namespace that counts, or -1.
pid_t CloserElsewhere(bool above, char* path) {
  const int directory = open(kDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  alignas(8) char listing[4096];
  pid_t holder = -1;
  pid_t unseen = -1;
  ssize_t bytes = 0;
  while (holder < 0 &&
         (bytes = getdents64(directory, listing, sizeof listing)) > 0) {
    holder = CountingIn(listing, bytes, above, path, &unseen);
  }
  close(directory);
  return holder > 0 ? holder : unseen;
}

}  // namespace

void CloserFile(char* path) {
  // Without /proc the namespace is taken as 0, which every run without it
  // shares.
  std::snprintf(path, kCloserFileSize, "%s%s%u.%llu", kDirectory, kPrefix,
                static_cast<unsigned>(geteuid()), OwnNamespace());
}

int LockAsCloser(const char* path) {
  // A file locked after the last closer removed it is no longer the one
  // named, and is opened anew.
  for (int tries = 0; tries < 4; ++tries) {
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat held {};
    struct stat named {};
    struct flock lock = WholeFile(F_RDLCK);
    const bool own = fstat(fd, &held) == 0 && held.st_uid == geteuid();
    if (own && fcntl(fd, F_SETLK, &lock) == 0 && stat(path, &named) == 0 &&
        SameFile(named, held)) {
      return fd;
    }
    close(fd);
    if (!own) return -1;
  }
  return -1;
}

void RemoveIfLast(int fd, const char* path) {
  // Under an exclusive lock, and only while the name is still that file's.
  struct flock last = WholeFile(F_WRLCK);
  struct stat held {};
  struct stat named {};
  if (fcntl(fd, F_SETLK, &last) == 0 && fstat(fd, &held) == 0 &&
      stat(path, &named) == 0 && SameFile(named, held)) {
    unlink(path);
  }
}

pid_t LockHolder(const char* path) {
  const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat held {};
  struct flock lock = WholeFile(F_WRLCK);
  const bool own = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                   held.st_uid == geteuid();
  const bool found =
      own && fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  if (own && !found) RemoveIfLast(fd, path);
  close(fd);
  return found ? lock.l_pid : -1;
}

pid_t CloserUnder(int error, char* path) {
  CloserFile(path);
  const pid_t holder = LockHolder(path);
  if (holder >= 0) return holder;
  return CloserElsewhere(!OwnLimitSet(error), path);
}
