// The file-system mark: as root, a subtree is watched with one fanotify
// FAN_MARK_FILESYSTEM mark on the process's root's file system, armed in a
// few system calls whatever the size of the tree, with kernel memory that
// does not grow with it.
//
// What it gives, and how:
// - The mark hears of every change on its file system, inside the tree or
//   not; each event names a directory by its file handle, and where that
//   directory lies is told by climbing from it (mark_verdicts.cpp).
// - Only where that climb can tell is the tree marked: the top on the
//   process's root's file system, which the root's own mount shows (a
//   handle opened there climbs whatever is renamed or mounted over the
//   path to the top). Elsewhere the whole tree is walked: the top on any
//   other file system (it could only be opened by a path, which a rename
//   or a mount over it takes away), on btrfs (each subvolume is a device
//   of its own, which the climb would take for a mount above) or on
//   overlayfs (which may take its upper layer's identity).
// - The top's deletion, renaming and unmounting are reported by an inotify
//   watch on the top alone, as with the walk; the mount roots below the top
//   each have one too. Nothing of the tree is held open once armed.
// - Mounts below the top (from /proc/self/mountinfo) count as inside from
//   their roots down. A bind of the marked file system that the root's
//   mount shows is marked with it; any other mount (another file system,
//   another mount of one, copies that share an fsid, the marked one bound
//   from where the root does not reach) is walked with inotify from its
//   root, and a network one is walked and scanned, as with the walk.
// - The queue is the kernel's bounded one (fs.fanotify.max_queued_events,
//   16,384 events by default): a wait that is stopped or starved holds a
//   few MiB of the kernel's memory at most, whatever others write. Where it
//   overflows, the lost events may have been changes: the marked tree is
//   then scanned for what changed since the watch was armed (watch.cpp).
// - The marks are taken away once the walk beside them has watched every
//   directory (bridge.h): what they queued until then is still read.
// What it cannot give: it needs CAP_SYS_ADMIN in the first user namespace
// and a kernel of 5.9 or later; elsewhere the tree is walked. Mounts made
// below the top once it is armed are not watched, as with the walk. While
// the marks are there, events outside the tree cost CPU, and every writer
// on the file system pays the kernel's cost of the mark.

#include "mark.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "filesystems.h"
#include "mark_state.h"
#include "rules.h"
#include "scan.h"
#include "tree.h"

namespace {

// The mountinfo field at *cursor, up to a space, with the kernel's octal
// escapes undone, into out (size bytes). Returns false when it does not
// fit.
bool Field(const char** cursor, char* out, std::size_t size) {
  const char* p = *cursor;
  std::size_t n = 0;
  while (*p != '\0' && *p != ' ') {
    char c = *p++;
    if (c == '\\' && p[0] >= '0' && p[0] <= '3' && p[1] >= '0' && p[1] <= '7' &&
        p[2] >= '0' && p[2] <= '7') {
      c = static_cast<char>((p[0] - '0') * 64 + (p[1] - '0') * 8 +
                            (p[2] - '0'));
      p += 3;
    }
    if (n + 1 >= size) return false;
    out[n++] = c;
  }
  out[n] = '\0';
  if (*p == ' ') ++p;
  *cursor = p;
  return true;
}

// Whether path lies strictly below the top.
bool BelowTop(MarkState* mark, const char* path) {
  const char* top = mark->top_path;
  const std::size_t length = std::strlen(top);
  if (length == 1) return path[0] == '/' && path[1] != '\0';  // the top is /
  return std::strncmp(path, top, length) == 0 && path[length] == '/';
}

// Reads /proc/self/mountinfo and calls take(mount point) for each
// line. Returns false when it cannot be read whole.
template <typename Take>
bool ReadMountInfo(MarkState* mark, Take take) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t used = 0;
  bool ok = true;
  for (;;) {
    const ssize_t bytes = read(fd, mark->chunk, sizeof mark->chunk);
    if (bytes < 0 && errno == EINTR) continue;
    if (bytes <= 0) {
      ok = bytes == 0 && used == 0;
      break;
    }
    for (ssize_t i = 0; i < bytes && ok; ++i) {
      const char c = mark->chunk[i];
      if (c != '\n') {
        if (used + 1 >= kLineSize) ok = false;
        mark->line[used++] = c;
        continue;
      }
      mark->line[used] = '\0';
      used = 0;
      // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
      const char* cursor = mark->line;
      char point[PATH_MAX];
      for (int field = 0; field < 5 && ok; ++field) {
        ok = Field(&cursor, point, sizeof point);
      }
      ok = ok && take(static_cast<const char*>(point));
    }
    if (!ok) break;
  }
  close(fd);
  return ok;
}

// Whether the directory open as fd, of the given status, has a handle that
// opens again through the process's root, and climbs from there: overlayfs
// and FUSE may give handles and not take them back, a mount of another
// file system takes none, and a directory that the root's own mount does
// not show (a root that is a bind of another directory) opens, but its
// ".." fails as the climb's would. parent_status then tells what that
// ".." is.
bool Reachable(MarkState* mark, int fd, const struct stat& status,
               struct stat* parent_status) {
  HandleBuffer buffer{};
  file_handle* handle = buffer.handle();
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
    return false;
  }
  const int opened =
      open_by_handle_at(mark->fs.held_fd, handle, O_PATH | O_CLOEXEC);
  if (opened < 0) return false;
  struct stat again {};
  bool same = fstat(opened, &again) == 0 && again.st_dev == status.st_dev &&
              again.st_ino == status.st_ino;
  const int parent = same ? openat(opened, "..", O_PATH | O_CLOEXEC) : -1;
  same = parent >= 0 && fstat(parent, parent_status) == 0;
  if (parent >= 0) close(parent);
  close(opened);
  return same;
}

// Whether the handles of the file system at fd cannot be told by the
// climb: btrfs gives each subvolume a device of its own, which the climb
// takes for a mount above; overlayfs may give its upper layer's identity.
bool UnsureFileSystem(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return true;
  const auto type = static_cast<unsigned long>(info.f_type);
  return type == BTRFS_SUPER_MAGIC || type == OVERLAYFS_SUPER_MAGIC;
}

// Marks the file system of the top, open as fd, where the mark can tell
// what lies in the tree: the process's root's, held open (it is never
// unmounted, so holding it keeps nothing from being unmounted, and it
// stays reachable whatever is renamed or mounted over the path to the
// top), where the top climbs from there. The top on any other file system
// is walked. Returns false when it is not marked.
bool MarkTopFileSystem(MarkState* mark, int fd, const struct stat& status,
                       std::uint32_t filter) {
  FileSystem* fs = &mark->fs;
  struct statfs info {};
  struct stat root {};
  struct stat parent {};
  fs->held_fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fs->held_fd < 0 || fstat(fs->held_fd, &root) != 0 ||
      root.st_dev != status.st_dev || fstatfs(fd, &info) != 0 ||
      UnsureFileSystem(fd) || !Reachable(mark, fd, status, &parent) ||
      fanotify_mark(mark->fanotify_fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                    MarkMask(filter), fd, nullptr) != 0) {
    if (fs->held_fd >= 0) close(fs->held_fd);
    fs->held_fd = -1;
    return false;
  }
  std::memcpy(fs->fsid, &info.f_fsid, sizeof fs->fsid);
  fs->device = status.st_dev;
  return true;
}

bool AddRoot(MarkState* mark, const struct stat& status) {
  if (RootVerdict(mark, status) != kNone) return true;
  if (mark->root_count == kMaxRoots) return false;
  mark->roots[mark->root_count++] = {status.st_dev, status.st_ino};
  return true;
}

// Adds the instances of a walk to set. Returns false when they do not fit;
// they are then closed.
bool AddInstances(InotifySet* set, const InotifySet& walked) {
  if (set->count + walked.count > kMaxInstances) {
    CloseInstances(&walked);
    return false;
  }
  for (int i = 0; i < walked.count; ++i) {
    set->fds[set->count] = walked.fds[i];
    // A mount root's own attributes count.
    set->top_watches[set->count] = -1;
    ++set->count;
  }
  return true;
}

// Watches the mount below the top at path: by the mark where it shows the
// marked file system and climbs through the process's root; else (another
// file system, or the same one shown where the root's mount does not
// reach) walked from its root.
bool WatchMount(MarkState* mark, const char* path, const Arming& arming,
                InotifySet* set, int self_fd) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A mount that cannot be reached (hidden below another one) is passed
  // over, as the walk passes it over.
  if (fd < 0) return IsPassedOver(errno);
  struct stat status {};
  bool watched = fstat(fd, &status) == 0;
  if (watched && RootVerdict(mark, status) == kNone) {
    const bool remote = IsRemoteFileSystem(fd);
    struct stat parent {};
    if (!remote && status.st_dev == mark->fs.device &&
        Reachable(mark, fd, status, &parent)) {
      char name[32];
      std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
      // One for each root below the top: within bounds.
      mark->root_parents[mark->parent_count++] = {parent.st_dev, parent.st_ino};
      watched =
          AddRoot(mark, status) &&
          inotify_add_watch(self_fd, name,
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) >= 0;
    } else {
      // Walked, and scanned where the file system is a network one; the
      // walk covers every mount below this one too.
      InotifySet walked = {};
      watched = (!remote || AddScanRoot(arming.scan, fd, true,
                                        OwnAttributesCount(false))) &&
                ArmWatch(fd, true, arming, &walked) &&
                AddInstances(set, walked) && AddRoot(mark, status);
      set->changed = set->changed || walked.changed;
      if (watched && mark->mount_count < kMaxRoots) {
        Mount* mount = &mark->mounts[mark->mount_count++];
        std::memcpy(mount->path, path, std::strlen(path) + 1);
      }
    }
  }
  close(fd);
  return watched;
}

// Whether path lies below a mount that is walked.
bool BelowWalked(MarkState* mark, const char* path) {
  for (int i = 0; i < mark->mount_count; ++i) {
    const char* walked = mark->mounts[i].path;
    const std::size_t length = std::strlen(walked);
    if (std::strncmp(path, walked, length) == 0 && path[length] == '/') {
      return true;
    }
  }
  return false;
}

void Release(MarkState* mark, InotifySet* set) {
  CloseMarks(mark);
  CloseInstances(set);
  set->count = 0;
}

}  // namespace

MarkState* ArmMarks(int top_fd, const Arming& arming, InotifySet* set) {
  set->count = 0;
  set->changed = false;
  const int fanotify_fd = fanotify_init(
      FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
      O_RDONLY | O_CLOEXEC);
  // Not root, a user namespace, an older kernel, a filter: the walk.
  if (fanotify_fd < 0) return nullptr;
  MarkState* mark = MapRecord<MarkState>();
  if (mark == nullptr) {
    close(fanotify_fd);
    return nullptr;
  }
  mark->fanotify_fd = fanotify_fd;
  mark->filter = arming.filter;
  mark->fs.held_fd = -1;

  // The top, by the path the kernel gives its descriptor: mounts below it
  // are told by theirs.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", top_fd);
  const ssize_t length =
      readlink(link, mark->top_path, sizeof mark->top_path - 1);
  struct stat status {};
  bool armed =
      length > 0 && mark->top_path[0] == '/' && fstat(top_fd, &status) == 0;
  if (armed) {
    mark->top_path[length] = '\0';
    armed = AddRoot(mark, status) &&
            MarkTopFileSystem(mark, top_fd, status, arming.filter);
  }
  // The top's own watch, and those of the mount roots, in one instance.
  const int self_fd = armed ? inotify_init1(IN_CLOEXEC) : -1;
  if (self_fd >= 0) {
    set->fds[0] = self_fd;
    set->count = 1;
    set->top_watches[0] = -1;
  }
  armed = self_fd >= 0 &&
          ReadMountInfo(mark, [mark, &arming, set, self_fd](const char* point) {
            if (!BelowTop(mark, point) || BelowWalked(mark, point)) return true;
            return WatchMount(mark, point, arming, set, self_fd);
          });
  // The top's watch comes last: once it is there, so is every mark.
  if (armed) {
    set->top_watches[0] = inotify_add_watch(
        self_fd, link, IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    armed = set->top_watches[0] >= 0;
  }
  if (armed) return mark;
  Release(mark, set);
  return nullptr;
}

int MarkDescriptor(const MarkState* mark) {
  return mark == nullptr ? -1 : mark->fanotify_fd;
}

void Unmark(MarkState* mark) {
  if (mark == nullptr || mark->unmarked) return;
  // The file system's mark, then the ignore marks of directories outside.
  fanotify_mark(mark->fanotify_fd, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0,
                AT_FDCWD, nullptr);
  fanotify_mark(mark->fanotify_fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  mark->unmarked = true;
  mark->empty = false;
}

void CloseMarks(MarkState* mark) {
  if (mark == nullptr) return;
  if (mark->fanotify_fd >= 0) close(mark->fanotify_fd);
  if (mark->fs.held_fd >= 0) close(mark->fs.held_fd);
  UnmapRecord(mark);
}
