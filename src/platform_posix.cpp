// What platform.h asks of the process on any POSIX system, apart from the
// change watch itself: the process readied for writes to a closed pipe,
// the length of a path, and the current directory. Linux builds it beside
// its watch (src/linux/); it knows nothing of how a directory is watched.

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform.h"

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
