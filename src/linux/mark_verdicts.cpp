// Where the directory of a mark's event lies, and the reading of the
// marks' events (mark.h): the climb from a directory's file handle up to
// the tree or the file system's root, the verdicts kept, the ignore marks
// on directories found outside the tree, and events judged a batch at a
// time.
//
// What it gives, and how:
// - The directory is opened by its handle (open_by_handle_at) through the
//   process's root, held open, and lies in the tree when, walking ".." up,
//   one meets the top or the root of a mount below the top before the file
//   system's root. The verdicts are kept in a table of fixed size, keyed by
//   handle and by device and inode, so that memory does not follow the
//   tree, and an event in a known directory costs no system call; a long
//   climb keeps one verdict in kFarApart.
// - A directory's verdict changes only by a rename across the tree's edge,
//   which itself ends the wait, so a kept verdict is never wrong while the
//   wait goes on. A directory whose handle no longer opens, or whose ".."
//   the root's mount does not show, is gone or outside: a removal is an
//   event of its own in its parent, still to be read, and so is that of its
//   parent if it went too, up to a directory that is still there or to the
//   top, whose own watch reports it. Such an event is passed over; any
//   other failure to decide ends the wait (rules.h).
// - A directory found outside the tree gets an ignore mark: the kernel
//   then passes over its events and its entries'.
// - Events are read and judged about 2 ms at a time; what is read and not
//   judged waits for the next call, which the wait makes at once.
// What it cannot give: a directory deeper than kMaxClimb, or one whose
// handle stays short of memory, ends the wait undecided; a handle that
// fails for want of memory is tried again for about a second, and the
// wait hears nothing else meanwhile.

#include <errno.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "mark.h"
#include "mark_state.h"
#include "rules.h"

namespace {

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

// How often a handle that fails to open for want of memory is tried: the
// pauses double from 1 ms, about a second in all. Under a large removal
// beside a busy machine's test runs a dying directory's handle gave ENOMEM
// for 1 to 2 ms, at times for more than 5, and up to about 45.
constexpr int kRemovalTries = 11;
constexpr long kRemovalPauseNs = 1000000;

}  // namespace

// The verdict of the directory itself when it is the top or a mount root.
Verdict RootVerdict(const MarkState* mark, const struct stat& status) {
  for (int i = 0; i < mark->root_count; ++i) {
    const Root& root = mark->roots[i];
    if (root.device == status.st_dev && root.inode == status.st_ino) {
      return i == 0 ? kTop : kInside;
    }
  }
  return kNone;
}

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
KeptVerdict* Slot(MarkState* mark, std::uint8_t kind, std::uint64_t where,
                  std::uint64_t inode, std::int32_t type,
                  const unsigned char* bytes, std::uint16_t length) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  hash = Mix(hash, &kind, sizeof kind);
  hash = Mix(hash, &where, sizeof where);
  hash = Mix(hash, &inode, sizeof inode);
  hash = Mix(hash, &type, sizeof type);
  hash = Mix(hash, bytes, length);
  return &mark->kept[hash & (kVerdicts - 1)];
}

bool Holds(const KeptVerdict* kept, std::uint8_t kind, std::uint64_t where,
           std::uint64_t inode, std::int32_t type, const unsigned char* bytes,
           std::uint16_t length) {
  return kept->verdict != kNone && kept->kind == kind && kept->where == where &&
         kept->inode == inode && kept->type == type && kept->length == length &&
         std::memcmp(kept->bytes, bytes, length) == 0;
}

void Keep(KeptVerdict* slot, Verdict verdict, std::uint8_t kind,
          std::uint64_t where, std::uint64_t inode, std::int32_t type,
          const unsigned char* bytes, std::uint16_t length) {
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
  KeptVerdict* slot = Slot(mark, 2, device, inode, 0, kNoBytes, 0);
  return Holds(slot, 2, device, inode, 0, kNoBytes, 0)
             ? static_cast<Verdict>(slot->verdict)
             : kNone;
}

void KeepInode(MarkState* mark, dev_t device, ino_t inode, Verdict verdict) {
  Keep(Slot(mark, 2, device, inode, 0, kNoBytes, 0), verdict, 2, device, inode,
       0, kNoBytes, 0);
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

// The verdict of the directory whose handle an event gives.
Verdict DirectoryVerdict(MarkState* mark, const int fsid[2], std::int32_t type,
                         const unsigned char* bytes, std::uint32_t length) {
  const bool keepable = length <= kKeyBytes;
  const std::uint16_t key_length = static_cast<std::uint16_t>(length);
  const std::uint64_t where = PackFsid(fsid);
  KeptVerdict* slot = nullptr;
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
  if (JudgeMarkBits(mark->filter, mask, true) == kBitsLost) {
    mark->lost = true;
    return false;
  }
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
  return mark != nullptr && (mark->pending < mark->read_bytes || mark->more ||
                             (mark->unmarked && !mark->empty));
}

bool MarksDrained(const MarkState* mark) {
  return mark == nullptr || (mark->unmarked && mark->empty &&
                             mark->pending == mark->read_bytes && !mark->more);
}

bool EventsLost(const MarkState* mark) { return mark != nullptr && mark->lost; }

void ForgetLostEvents(MarkState* mark) {
  if (mark != nullptr) mark->lost = false;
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
    mark->empty = bytes < 0 && errno == EAGAIN;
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
