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
//   Symbolic links below the top are never followed, and a directory that
//   the walk reaches twice (a bind mount) is watched and read once.
// What it cannot give: directories the user may not read cannot be watched
// and are passed over, and a watch stops where the kernel's inotify limits
// stop it, which is a failure rather than a partial watch.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "wait_request.h"

namespace {

// The kinds asked for, which the wait needs to tell file names from
// directory names, and the top directory's watch descriptor, whose events
// about itself do not count. One watch per process, so one of each.
std::uint32_t g_filter = 0;
int g_top_watch = -1;

// What one directory's watch asks the kernel for. Deletion and renaming of
// the directory itself, its unmounting and the end of the watch come with
// every watch.
std::uint32_t InotifyMask(std::uint32_t filter) {
  std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF;
  if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) {
    mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  }
  if (filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) mask |= IN_ATTRIB;
  if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) {
    mask |= IN_MODIFY | IN_ATTRIB;
  }
  return mask;
}

// Whether one event is a change the caller asked for.
bool EndsWait(const inotify_event* event, std::uint32_t filter) {
  const std::uint32_t mask = event->mask;
  if (mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT |
              IN_IGNORED)) {
    return true;
  }
  // An event without a name is about the watched directory itself. The
  // top's own attributes do not count. Below the top, the parent's watch
  // usually reports the same change with a name, but not for a mount point:
  // its change reaches only its own watch, so every such event counts.
  if (event->len == 0) {
    return event->wd != g_top_watch && (mask & (IN_ATTRIB | IN_MODIFY)) != 0;
  }
  if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
    const std::uint32_t kind = (mask & IN_ISDIR) ? FILE_NOTIFY_CHANGE_DIR_NAME
                                                 : FILE_NOTIFY_CHANGE_FILE_NAME;
    return (filter & kind) != 0;
  }
  return (mask & (IN_ATTRIB | IN_MODIFY)) != 0;
}

// The walk keeps one level for each directory between the top and the one
// being read: its descriptor and the part of its listing not yet visited.
// Memory follows the depth of the tree, never its size. The tree may reach
// kMaxDepth directories below the top, whether or not the deepest ones are
// opened.
constexpr int kMaxDepth = 1024;
constexpr int kListingSize = 16384;

struct Level {
  int fd;
  int used;  // bytes of listing that the last read returned
  int next;  // offset of the next entry to visit
  // Subdirectories not yet met, from the link count where the file system
  // keeps it exactly; -1 where it is not known. At 0 nothing more is read.
  long unseen;
  alignas(8) char listing[kListingSize];
};

Level g_levels[kMaxDepth + 1];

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
  const char* name = entry->d_name;
  if (name[0] == '.' &&
      (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
    return false;
  }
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
bool KeepsDirectoryLinkCount(const char* name) {
  struct statfs info {};
  if (statfs(name, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x01021994:  // tmpfs
    case 0x58465342:  // xfs
      return true;
    default:
      return false;
  }
}

// Which devices have exact link counts, learned once per device. The table
// is small; a device that does not fit in it is simply not trusted.
struct DeviceTrust {
  dev_t device;
  bool exact;
};
constexpr int kDevices = 16;
DeviceTrust g_devices[kDevices];
int g_device_count = 0;

bool HasExactLinkCount(dev_t device, const char* name) {
  for (int i = 0; i < g_device_count; ++i) {
    if (g_devices[i].device == device) return g_devices[i].exact;
  }
  if (g_device_count == kDevices) return false;
  const bool exact = KeepsDirectoryLinkCount(name);
  g_devices[g_device_count++] = {device, exact};
  return exact;
}

// Closes the levels that the walk opened; level 0 is the caller's top.
void CloseLevels(int depth) {
  for (int i = 1; i < depth; ++i) close(g_levels[i].fd);
}

// Watches every directory below the already watched top, open as top_fd,
// which stays the caller's. New watches are looked up by one name relative
// to the current directory, which the walk moves to the parent being read,
// so that no whole path is ever built. Returns false when a directory could
// not be watched for a reason other than those IsPassedOver names.
bool WatchBelow(int inotify_fd, int top_fd, int top_watch, std::uint32_t mask) {
  RaiseDescriptorLimit();

  // The kernel hands out watch descriptors in rising order, and gives an
  // inode that is watched already its old one: a descriptor no higher than
  // the last new one is a directory the walk has reached before.
  int last_watch = top_watch;
  int depth = 1;
  int current_level = -1;  // level whose directory is the current one
  g_levels[0].fd = top_fd;
  g_levels[0].used = 0;
  g_levels[0].next = 0;
  g_levels[0].unseen = -1;

  while (depth > 0) {
    Level* level = &g_levels[depth - 1];
    if (level->unseen != 0 && level->next >= level->used) {
      const ssize_t bytes =
          getdents64(level->fd, level->listing, sizeof level->listing);
      // A directory deleted while it is read lists nothing more; its
      // deletion already ends the wait.
      if (bytes < 0 && !IsPassedOver(errno)) {
        CloseLevels(depth);
        return false;
      }
      level->used = bytes > 0 ? static_cast<int>(bytes) : 0;
      level->next = 0;
    }
    if (level->unseen == 0 || level->next >= level->used) {
      if (depth > 1) close(level->fd);
      --depth;
      continue;
    }

    const dirent64* entry =
        reinterpret_cast<const dirent64*>(level->listing + level->next);
    level->next += entry->d_reclen;
    if (!MayBeSubdirectory(entry)) continue;

    if (current_level != depth - 1) {
      if (fchdir(level->fd) != 0) {
        // A directory that may be read but not searched: nothing below it
        // can be looked up.
        if (IsPassedOver(errno)) {
          level->unseen = 0;
          continue;
        }
        CloseLevels(depth);
        return false;
      }
      current_level = depth - 1;
    }

    const int watch = inotify_add_watch(inotify_fd, entry->d_name,
                                        mask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch < 0) {
      if (IsPassedOver(errno)) continue;
      CloseLevels(depth);
      return false;
    }
    if (level->unseen > 0) --level->unseen;
    if (watch <= last_watch) continue;
    last_watch = watch;

    // The link count is read after the watch is armed: a subdirectory made
    // after this point ends the wait, and every one made before it counts.
    struct stat status {};
    if (fstatat(level->fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (IsPassedOver(errno)) continue;
      CloseLevels(depth);
      return false;
    }
    if (!S_ISDIR(status.st_mode)) continue;
    // A tree deeper than the walk can hold fails rather than be half
    // watched; the entry's depth is that of the level it would take.
    if (depth > kMaxDepth) {
      CloseLevels(depth);
      return false;
    }
    long unseen = -1;
    if (status.st_nlink >= 2 &&
        HasExactLinkCount(status.st_dev, entry->d_name)) {
      unseen = static_cast<long>(status.st_nlink) - 2;
      if (unseen == 0) continue;
    }

    const int fd = openat(level->fd, entry->d_name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (IsPassedOver(errno)) continue;
      CloseLevels(depth);
      return false;
    }
    Level* child = &g_levels[depth++];
    child->fd = fd;
    child->used = 0;
    child->next = 0;
    child->unseen = unseen;
  }
  return true;
}

std::int64_t MonotonicMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Arms the watch of the directory open as top_fd, which must be the current
// directory. Where the user may list it but not search it, the current
// directory cannot move there, and the watch is armed through the
// descriptor's name in /proc instead.
int WatchTop(int inotify_fd, int top_fd, std::uint32_t mask) {
  if (fchdir(top_fd) == 0) return inotify_add_watch(inotify_fd, ".", mask);
  if (errno != EACCES) return -1;
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", top_fd);
  return inotify_add_watch(inotify_fd, name, mask);
}

}  // namespace

void PlatformStartProcess() { signal(SIGPIPE, SIG_IGN); }

std::size_t PlatformPathLength(const char* path) { return std::strlen(path); }

bool PlatformCurrentDirectory(char* buffer, std::uint32_t length) {
  // getcwd fails for a deleted current directory and for one longer than the
  // buffer; it may leave the buffer changed, so it writes to one of its own.
  char directory[PATH_MAX];
  if (getcwd(directory, sizeof directory) == nullptr) return false;
  const std::size_t size = std::strlen(directory) + 1;
  if (size > length) return false;
  std::memcpy(buffer, directory, size);
  return true;
}

WatchHandle PlatformOpenWatch(const char* path, bool subtree,
                              std::uint32_t filter) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return kInvalidWatch;
  const std::uint32_t mask = InotifyMask(filter);
  // The top directory may be named through a symbolic link, which is
  // followed here, once.
  const int top_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool armed = top_fd >= 0;
  if (armed) {
    g_top_watch = WatchTop(fd, top_fd, mask | IN_ONLYDIR);
    armed = g_top_watch >= 0 &&
            (!subtree || WatchBelow(fd, top_fd, g_top_watch, mask));
    close(top_fd);
  }
  // A working directory inside the tree would keep its removal or its
  // unmounting from ever being reported.
  if (chdir("/") != 0) armed = false;
  if (!armed) {
    close(fd);
    return kInvalidWatch;
  }
  g_filter = filter;
  return fd;
}

void PlatformWait(WatchHandle watch, std::uint32_t timeout) {
  const int fd = static_cast<int>(watch);
  const bool limited = timeout != kNoTimeout;
  const std::int64_t deadline = MonotonicMilliseconds() + timeout;
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];

  for (;;) {
    // poll takes a signed int: a longer limit is waited for in pieces, and
    // a signal resumes the wait with the time that remains.
    int wait_ms = -1;
    if (limited) {
      std::int64_t remaining = deadline - MonotonicMilliseconds();
      if (remaining < 0) remaining = 0;
      wait_ms = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
    }
    struct pollfd ready = {fd, POLLIN, 0};
    const int count = poll(&ready, 1, wait_ms);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (count == 0) {
      if (wait_ms == 0) return;
      continue;
    }
    const ssize_t bytes = read(fd, events, sizeof events);
    if (bytes < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t offset = 0; offset < bytes;) {
      const inotify_event* event =
          reinterpret_cast<const inotify_event*>(events + offset);
      if (EndsWait(event, g_filter)) return;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void PlatformCloseWatch(WatchHandle watch) { close(static_cast<int>(watch)); }
