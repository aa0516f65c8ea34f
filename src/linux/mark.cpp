// The file-system mark: as root, a subtree is watched with one fanotify
// FAN_MARK_FILESYSTEM mark on the process's root's file system, armed in a
// few system calls whatever the size of the tree, with kernel memory that
// does not grow with it.
//
// What it gives, and how:
// - The mark hears of every change on its file system, inside the tree or
//   not. Each event names a directory by its file handle, and the entry by
//   name (FAN_REPORT_DFID_NAME). The directory is opened by its handle
//   (open_by_handle_at) through the process's root, held open, and lies in
//   the tree when, walking ".." up, one meets the top or the root of a
//   mount below the top before the file system's root. The verdicts are
//   kept in a table of fixed size, keyed by handle and by device and inode,
//   so that memory does not follow the tree, and an event in a known
//   directory costs no system call.
// - Only where that climb can tell is the tree marked: the top on the
//   process's root's file system, which the root's own mount shows (a
//   handle opened there climbs whatever is renamed or mounted over the
//   path to the top). Elsewhere the whole tree is walked: the top on any
//   other file system (it could only be opened by a path, which a rename
//   or a mount over it takes away), on btrfs (each subvolume is a device
//   of its own, which the climb would take for a mount above) or on
//   overlayfs (which may take its upper layer's identity).
// - A directory's verdict changes only by a rename across the tree's edge,
//   which itself ends the wait, so a kept verdict is never wrong while the
//   wait goes on. A directory whose handle no longer opens, or whose ".."
//   the root's mount does not show, is gone or outside: a removal is an
//   event of its own in its parent, still to be read, and so is that of its
//   parent if it went too, up to a directory that is still there or to the
//   top, whose own watch reports it. Such an event is passed over; any
//   other failure to decide ends the wait.
// - The top's deletion, renaming and unmounting are reported by an inotify
//   watch on the top alone, as with the walk; the mount roots below the top
//   each have one too. Nothing of the tree is held open once armed.
// - Mounts below the top (from /proc/self/mountinfo) count as inside from
//   their roots down. A bind of the marked file system that the root's
//   mount shows is marked with it; any other mount (another file system,
//   another mount of one, copies that share an fsid, the marked one bound
//   from where the root does not reach) is walked with inotify from its
//   root, and a network one is walked and scanned, as with the walk.
// - Events are read and judged about 2 ms at a time, with as long a pause
//   between: however many come from outside the tree, the wait hears its
//   time limit, its inotify instances and its scans in between.
// - The queue is unbounded (FAN_UNLIMITED_QUEUE); should it overflow all
//   the same, the wait ends, since a lost event may have been a change.
// What it cannot give: it needs CAP_SYS_ADMIN in the first user namespace
// and a kernel of 5.9 or later; elsewhere the tree is walked. Mounts made
// below the top once it is armed are not watched, as with the walk. Events
// outside the tree cost CPU, and every writer on the file system pays the
// kernel's cost of the mark. A directory deeper than kMaxClimb, or one
// whose handle stays short of memory, ends the wait undecided.

#include "mark.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pthread.h>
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
#include "rules.h"
#include "scan.h"
#include "tree.h"

namespace {

// The top and the mount roots below it.
constexpr int kMaxRoots = 64;

// Verdicts kept; a power of two. A handle longer than kKeyBytes is not
// kept, and decided again each time.
constexpr int kVerdicts = 8192;
constexpr int kKeyBytes = 48;

// The most steps up from a directory; past them the wait ends undecided.
// A climb always ends at the file system's root, and a path of this many
// levels needs more than 8 MiB of names: it is only a guard against a
// rename that keeps moving the climbed directory down.
constexpr int kMaxClimb = 1 << 22;

// The directories a climb passes that it keeps the verdict of: each of the
// first kCloseBy, then one in kFarApart, so that a climb from far below
// meets a kept one within kFarApart steps.
constexpr int kCloseBy = 64;
constexpr int kFarApart = 1024;
constexpr int kRemembered = 128;

// Work done on one read of the marks before the wait comes back to its
// other instances, its time limit and its scans; what is left of the
// events read waits for the next turn.
constexpr std::int64_t kBatchNs = 2000000;

// Ignore marks on directories outside the tree, at most.
constexpr int kMaxIgnored = 4096;

constexpr std::size_t kEventBufferSize = std::size_t{64} * 1024;

// How often a handle that fails to open for want of memory is tried: the
// pauses double from 1 ms, about a second in all. Under a large removal
// beside a busy machine's test runs a dying directory's handle gave ENOMEM
// for 1 to 2 ms, at times for more than 5, and up to about 45.
constexpr int kRemovalTries = 11;
constexpr long kRemovalPauseNs = 1000000;

// One line of /proc/self/mountinfo.
constexpr std::size_t kLineSize = std::size_t{4} * PATH_MAX + 512;

// Where a directory lies, as rules.h names it.
using Verdict = Place;

struct Root {
  dev_t device;
  ino_t inode;
};

// The one file system marked: the process's root's, whose handles open
// through the root held open.
struct FileSystem {
  int fsid[2];
  dev_t device;
  int held_fd;
};

// A kept verdict, for a handle (kind 1) or a device and inode (kind 2).
struct Kept {
  std::uint8_t verdict;
  std::uint8_t kind;
  std::uint16_t length;
  std::int32_t type;
  std::uint64_t where;  // fsid, or device
  std::uint64_t inode;
  unsigned char bytes[kKeyBytes];
};

// A mount below the top that is walked, and so everything below it.
struct Mount {
  char path[PATH_MAX];
};

}  // namespace

// The marks of one watch, mapped when they are armed.
struct MarkState {
  int fanotify_fd;
  std::uint32_t filter;
  int root_count;
  Root roots[kMaxRoots];
  int parent_count;  // the parents of the mount roots that are marked
  Root root_parents[kMaxRoots];
  int ignored;  // the ignore marks asked for
  FileSystem fs;
  Kept kept[kVerdicts];
  int mount_count;
  Mount mounts[kMaxRoots];
  char top_path[PATH_MAX];
  char line[kLineSize];
  char chunk[16384];
  // The events read and not judged yet: from pending to read_bytes.
  std::size_t pending;
  std::size_t read_bytes;
  bool more;  // the last read filled the buffer
  alignas(8) char events[kEventBufferSize];
};

namespace {

std::uint64_t Mix(std::uint64_t hash, const void* data, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ bytes[i]) * 0x100000001B3ULL;
  }
  return hash;
}

std::uint64_t PackFsid(const int fsid[2]) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fsid[0]))
          << 32) |
         static_cast<std::uint32_t>(fsid[1]);
}

// The slot of a key, and whether it holds that key.
Kept* Slot(MarkState* mark, std::uint8_t kind, std::uint64_t where,
           std::uint64_t inode, std::int32_t type, const unsigned char* bytes,
           std::uint16_t length) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  hash = Mix(hash, &kind, sizeof kind);
  hash = Mix(hash, &where, sizeof where);
  hash = Mix(hash, &inode, sizeof inode);
  hash = Mix(hash, &type, sizeof type);
  hash = Mix(hash, bytes, length);
  return &mark->kept[hash & (kVerdicts - 1)];
}

bool Holds(const Kept* kept, std::uint8_t kind, std::uint64_t where,
           std::uint64_t inode, std::int32_t type, const unsigned char* bytes,
           std::uint16_t length) {
  return kept->verdict != kNone && kept->kind == kind && kept->where == where &&
         kept->inode == inode && kept->type == type && kept->length == length &&
         std::memcmp(kept->bytes, bytes, length) == 0;
}

void Keep(Kept* slot, Verdict verdict, std::uint8_t kind, std::uint64_t where,
          std::uint64_t inode, std::int32_t type, const unsigned char* bytes,
          std::uint16_t length) {
  slot->verdict = verdict;
  slot->kind = kind;
  slot->where = where;
  slot->inode = inode;
  slot->type = type;
  slot->length = length;
  std::memcpy(slot->bytes, bytes, length);
}

// A device and inode have no bytes to their key.
constexpr unsigned char kNoBytes[1] = {};

Verdict KeptInode(MarkState* mark, dev_t device, ino_t inode) {
  Kept* slot = Slot(mark, 2, device, inode, 0, kNoBytes, 0);
  return Holds(slot, 2, device, inode, 0, kNoBytes, 0)
             ? static_cast<Verdict>(slot->verdict)
             : kNone;
}

void KeepInode(MarkState* mark, dev_t device, ino_t inode, Verdict verdict) {
  Keep(Slot(mark, 2, device, inode, 0, kNoBytes, 0), verdict, 2, device, inode,
       0, kNoBytes, 0);
}

// The verdict of the directory itself when it is the top or a mount root.
Verdict RootVerdict(MarkState* mark, const struct stat& status) {
  for (int i = 0; i < mark->root_count; ++i) {
    const Root& root = mark->roots[i];
    if (root.device == status.st_dev && root.inode == status.st_ino) {
      return i == 0 ? kTop : kInside;
    }
  }
  return kNone;
}

// Fills the device and inode of the directory open as fd into status, and
// nothing else: statx asked for the inode alone reads no more than that,
// where a climb asks it of each directory it passes. Returns false when it
// cannot be read.
bool Identify(int fd, struct stat* status) {
  struct statx found {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &found) !=
      0) {
    return false;
  }
  status->st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
  status->st_ino = found.stx_ino;
  return true;
}

// Walks ".." up from the directory open as start (which stays open) until
// the tree or the file system's root is met, and keeps what it learns.
Verdict Climb(MarkState* mark, int start) {
  Root passed[kRemembered];
  int passed_count = 0;
  Verdict verdict = kUnknown;
  struct stat status {};
  if (!Identify(start, &status)) return kUnknown;
  int fd = start;
  for (int step = 0; step < kMaxClimb; ++step) {
    Verdict found = RootVerdict(mark, status);
    if (found == kNone) found = KeptInode(mark, status.st_dev, status.st_ino);
    if (found != kNone) {
      // Below a root or the top, a directory is inside.
      verdict = step == 0 || found == kOutside ? found : kInside;
      break;
    }
    if (passed_count < kRemembered &&
        (step < kCloseBy || step % kFarApart == 0)) {
      passed[passed_count++] = {status.st_dev, status.st_ino};
    }
    const int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
      // A directory removed while it is climbed has no ".." any more: it
      // is gone, as a handle that no longer opens.
      if (errno == ENOENT) verdict = kGone;
      break;
    }
    if (fd != start) close(fd);
    fd = parent;
    struct stat above {};
    if (!Identify(fd, &above)) break;
    // The file system's root, or a mount of another one above: outside.
    if (above.st_dev != status.st_dev || above.st_ino == status.st_ino) {
      verdict = kOutside;
      break;
    }
    status = above;
  }
  if (fd != start) close(fd);
  if (verdict == kUnknown || verdict == kGone) return verdict;
  for (int i = 0; i < passed_count; ++i) {
    const Verdict own = verdict == kOutside ? kOutside : kInside;
    KeepInode(mark, passed[i].device, passed[i].inode, i == 0 ? verdict : own);
  }
  return verdict;
}

bool IsMarked(MarkState* mark, const int fsid[2]) {
  const FileSystem& fs = mark->fs;
  return fs.held_fd >= 0 && fs.fsid[0] == fsid[0] && fs.fsid[1] == fsid[1];
}

// Asks the kernel to pass over, from now on, the events of the directory
// outside the tree open as fd and of its entries (an ignore mark): those
// who write there then pay for the mark's lookup alone, and nothing of it
// is queued. Not on the parent of a mount root below the top, whose own
// attributes reach the mark as an entry of that parent's. A directory
// renamed into the tree from there is a change in the tree all the same.
// At most kMaxIgnored, each holding its inode in memory.
void IgnoreOutside(MarkState* mark, int fd) {
  if (mark->ignored >= kMaxIgnored) return;
  struct stat status {};
  if (!Identify(fd, &status)) return;
  for (int i = 0; i < mark->parent_count; ++i) {
    const Root& parent = mark->root_parents[i];
    if (parent.device == status.st_dev && parent.inode == status.st_ino) {
      return;
    }
  }
  // Named by "." below fd, which is O_PATH. Where the kernel has no such
  // marks (before 6.0), none is tried again.
  if (fanotify_mark(mark->fanotify_fd, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV,
                    MarkMask(mark->filter) | FAN_ONDIR | FAN_EVENT_ON_CHILD, fd,
                    ".") != 0) {
    mark->ignored = kMaxIgnored;
    return;
  }
  ++mark->ignored;
}

// A handle as the kernel wants it, with room for the longest.
struct HandleBuffer {
  alignas(file_handle) unsigned char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* handle() { return reinterpret_cast<file_handle*>(bytes); }
};

// The verdict of the directory whose handle an event gives.
Verdict DirectoryVerdict(MarkState* mark, const int fsid[2], std::int32_t type,
                         const unsigned char* bytes, std::uint32_t length) {
  const bool keepable = length <= kKeyBytes;
  const std::uint16_t key_length = static_cast<std::uint16_t>(length);
  const std::uint64_t where = PackFsid(fsid);
  Kept* slot = nullptr;
  if (keepable) {
    slot = Slot(mark, 1, where, 0, type, bytes, key_length);
    if (Holds(slot, 1, where, 0, type, bytes, key_length)) {
      return static_cast<Verdict>(slot->verdict);
    }
  }
  if (!IsMarked(mark, fsid) || length > MAX_HANDLE_SZ) return kUnknown;
  const int mount_fd = mark->fs.held_fd;
  HandleBuffer buffer{};
  file_handle* handle = buffer.handle();
  handle->handle_bytes = length;
  handle->handle_type = type;
  std::memcpy(handle->f_handle, bytes, length);
  // A directory whose inode is freed, while a new file takes its number
  // and is being made, fails to open with ENOMEM until the new one is
  // made, and then as gone. That takes as long as the making of a file
  // elsewhere on the file system: under load, past many milliseconds,
  // though it always ends. A real want of memory stays, and ends the wait.
  int fd = -1;
  int error = 0;
  for (int attempt = 0; attempt < kRemovalTries; ++attempt) {
    if (attempt > 0) {
      const long pause = kRemovalPauseNs << (attempt - 1);
      const struct timespec wait = {pause / 1000000000, pause % 1000000000};
      nanosleep(&wait, nullptr);
    }
    fd = open_by_handle_at(mount_fd, handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = errno;
    if (fd >= 0 || error != ENOMEM) break;
  }
  if (fd < 0) {
    if (error != ESTALE && error != ENOENT) return kUnknown;
    // A handle that no longer opens never will again: that is kept too.
    if (keepable) Keep(slot, kGone, 1, where, 0, type, bytes, key_length);
    return kGone;
  }
  const Verdict verdict = Climb(mark, fd);
  if (verdict == kOutside) IgnoreOutside(mark, fd);
  close(fd);
  if (keepable && verdict != kUnknown && verdict != kGone) {
    Keep(slot, verdict, 1, where, 0, type, bytes, key_length);
  }
  return verdict;
}

// Whether one event ends the wait. The metadata and the records are copied
// out, as events are aligned to only four bytes.
bool EventEndsWait(MarkState* mark, const char* event, std::size_t size) {
  fanotify_event_metadata metadata{};
  std::memcpy(&metadata, event, sizeof metadata);
  if (metadata.vers != FANOTIFY_METADATA_VERSION) return true;
  const std::uint64_t mask = metadata.mask;
  for (std::size_t offset = metadata.metadata_len;
       offset + sizeof(fanotify_event_info_header) <= size;) {
    fanotify_event_info_header header{};
    std::memcpy(&header, event + offset, sizeof header);
    if (header.len == 0 || offset + header.len > size) return true;
    const bool named = header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME;
    if (named || header.info_type == FAN_EVENT_INFO_TYPE_DFID ||
        header.info_type == FAN_EVENT_INFO_TYPE_FID) {
      const char* record = event + offset;
      const std::size_t fsid_at = offsetof(fanotify_event_info_fid, fsid);
      const std::size_t handle_at = offsetof(fanotify_event_info_fid, handle);
      file_handle handle{};
      if (handle_at + sizeof handle > header.len) return true;
      std::memcpy(&handle, record + handle_at, sizeof handle);
      const std::size_t bytes_at = handle_at + sizeof handle;
      if (bytes_at + handle.handle_bytes > header.len) return true;
      int fsid[2];
      std::memcpy(fsid, record + fsid_at, sizeof fsid);
      const char* name = named ? record + bytes_at + handle.handle_bytes : ".";
      // An event about the directory itself is named "."; about an entry,
      // by the entry's name.
      const bool itself = name[0] == '.' && name[1] == '\0';
      return MarkEventEndsWait(mark->filter, mask, itself, [&] {
        return DirectoryVerdict(
            mark, fsid, handle.handle_type,
            reinterpret_cast<const unsigned char*>(record + bytes_at),
            handle.handle_bytes);
      });
    }
    offset += header.len;
  }
  // No directory to place it by: a lost event, or one that cannot be told.
  return MarkEventEndsWait(mark->filter, mask, true, [] { return kUnknown; });
}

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
      watched = (!remote || AddScanRoot(arming.scan, fd, true, true)) &&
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
  const int fanotify_fd =
      fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK |
                        FAN_REPORT_DFID_NAME | FAN_UNLIMITED_QUEUE,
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

namespace {

std::int64_t Nanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Judges the events read, from the first still pending, until one ends the
// wait or the batch's time is spent. Returns true when one ends it or the
// buffer is not events.
bool JudgePending(MarkState* mark, std::int64_t until) {
  while (mark->pending < mark->read_bytes) {
    const std::size_t offset = mark->pending;
    std::uint32_t event_length = 0;
    std::memcpy(&event_length, mark->events + offset, sizeof event_length);
    if (event_length < FAN_EVENT_METADATA_LEN ||
        offset + event_length > mark->read_bytes) {
      return true;
    }
    if (EventEndsWait(mark, mark->events + offset, event_length)) return true;
    mark->pending = offset + event_length;
    if (Nanoseconds() >= until) break;
  }
  return false;
}

}  // namespace

bool MarkEventsPending(const MarkState* mark) {
  return mark != nullptr && (mark->pending < mark->read_bytes || mark->more);
}

bool ReadMarkEvents(MarkState* mark) {
  const std::int64_t until = Nanoseconds() + kBatchNs;
  if (JudgePending(mark, until)) return true;
  // Another buffer is read only while the batch has time left: a queue
  // that never empties is judged a batch at a time.
  while (mark->pending == mark->read_bytes && Nanoseconds() < until) {
    const ssize_t bytes =
        read(mark->fanotify_fd, mark->events, sizeof mark->events);
    mark->more = false;
    if (bytes < 0) return !(errno == EINTR || errno == EAGAIN);
    if (bytes == 0) return true;
    mark->pending = 0;
    mark->read_bytes = static_cast<std::size_t>(bytes);
    if (JudgePending(mark, until)) return true;
    // A buffer short of full had all there was; a full one may have more
    // behind it, due at once.
    if (static_cast<std::size_t>(bytes) + 4096 < sizeof mark->events) break;
    mark->more = true;
  }
  return false;
}

namespace {

void* CloseDescriptor(void* argument) {
  close(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)));
  return nullptr;
}

}  // namespace

void CloseBesideMarks(MarkState* mark, const InotifySet* set) {
  if (mark == nullptr || mark->fanotify_fd < 0) {
    CloseInstances(set);
    return;
  }
  // Each instance's last close waits for a grace period of the kernel's:
  // the marks' instance is closed beside the inotify ones.
  pthread_t thread{};
  void* argument =
      reinterpret_cast<void*>(static_cast<std::intptr_t>(mark->fanotify_fd));
  const bool started =
      pthread_create(&thread, nullptr, CloseDescriptor, argument) == 0;
  if (!started) close(mark->fanotify_fd);
  mark->fanotify_fd = -1;
  CloseInstances(set);
  if (started) pthread_join(thread, nullptr);
}

void CloseMarks(MarkState* mark) {
  if (mark == nullptr) return;
  if (mark->fanotify_fd >= 0) close(mark->fanotify_fd);
  if (mark->fs.held_fd >= 0) close(mark->fs.held_fd);
  UnmapRecord(mark);
}
