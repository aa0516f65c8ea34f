#pragma once

// What the two halves of the file-system mark share: mark.cpp arms and
// releases the marks, mark_verdicts.cpp tells where the directory of an
// event lies and reads the events. Here is the record of one watch's marks,
// mapped when they are armed, with what sizes it. Nothing else includes it.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "rules.h"

// The top and the mount roots below it.
inline constexpr int kMaxRoots = 64;

// Verdicts kept; a power of two. A handle longer than kKeyBytes is not
// kept, and decided again each time.
inline constexpr int kVerdicts = 8192;
inline constexpr int kKeyBytes = 48;

inline constexpr std::size_t kEventBufferSize = std::size_t{64} * 1024;

// One line of /proc/self/mountinfo.
inline constexpr std::size_t kLineSize = std::size_t{4} * PATH_MAX + 512;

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
struct KeptVerdict {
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
  KeptVerdict kept[kVerdicts];
  int mount_count;
  Mount mounts[kMaxRoots];
  char top_path[PATH_MAX];
  char line[kLineSize];
  char chunk[16384];
  // The events read and not judged yet: from pending to read_bytes.
  std::size_t pending;
  std::size_t read_bytes;
  bool more;      // the last read filled the buffer
  bool empty;     // the last read found nothing
  bool lost;      // the queue overflowed since the last scan was asked for
  bool unmarked;  // the marks are taken away: only the queue is left
  alignas(8) char events[kEventBufferSize];
};

// A handle as the kernel wants it, with room for the longest.
struct HandleBuffer {
  alignas(file_handle) unsigned char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* handle() { return reinterpret_cast<file_handle*>(bytes); }
};

// The verdict of the directory itself when it is the top or a mount root.
Verdict RootVerdict(const MarkState* mark, const struct stat& status);
