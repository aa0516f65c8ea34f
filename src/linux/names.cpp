// Names of directories (names.h). Through /proc, the kernel names a
// descriptor's directory as getcwd would, relative to the process's root.
// Without /proc, the name is built as getcwd's own fallback builds it: from
// the directory up, each one found in its parent's listing by its device
// and inode (which a mount point shows as the mounted root's), until ".."
// leads back to the same directory, the process's root. That needs leave to
// read every directory above, which /proc does not.

#include "names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tree.h"

namespace {

bool PathThroughProc(int fd, char* path, std::size_t size) {
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(name, path, size - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  return path[0] == '/';
}

// Finds the entry of the directory open as parent that is the directory of
// status, and writes its name into name (size bytes).
bool FindEntry(int parent, const struct stat& status, char* name,
               std::size_t size) {
  alignas(8) char listing[4096];
  for (;;) {
    const ssize_t bytes = getdents64(parent, listing, sizeof listing);
    if (bytes <= 0) return false;
    for (ssize_t offset = 0; offset < bytes;) {
      const dirent64* entry =
          reinterpret_cast<const dirent64*>(listing + offset);
      offset += entry->d_reclen;
      struct stat found {};
      if (IsDotOrDotDot(entry->d_name) ||
          fstatat(parent, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
          found.st_dev != status.st_dev || found.st_ino != status.st_ino) {
        continue;
      }
      const std::size_t length = std::strlen(entry->d_name);
      if (length >= size) return false;
      std::memcpy(name, entry->d_name, length + 1);
      return true;
    }
  }
}

// Puts "/name" before the path that begins at *start in built.
bool Prepend(char* built, std::size_t* start, const char* name) {
  const std::size_t length = std::strlen(name);
  if (length + 1 > *start) return false;
  *start -= length;
  // Without its zero: the path after it goes on.
  std::copy(name, name + length, built + *start);
  built[--*start] = '/';
  return true;
}

}  // namespace

bool PathByClimbing(int fd, char* path, std::size_t size) {
  char built[4096];
  std::size_t start = sizeof built - 1;
  built[start] = '\0';
  struct stat here {};
  if (fstat(fd, &here) != 0) return false;
  int current = -1;  // fd itself stays the caller's
  bool named = true;
  for (;;) {
    const int parent = openat(current < 0 ? fd : current, "..",
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current >= 0) close(current);
    current = parent;
    struct stat above {};
    char name[256];
    if (parent < 0 || fstat(parent, &above) != 0) {
      named = false;
      break;
    }
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) break;
    named = FindEntry(parent, here, name, sizeof name) &&
            Prepend(built, &start, name);
    if (!named) break;
    here = above;
  }
  if (current >= 0) close(current);
  if (start == sizeof built - 1) built[--start] = '/';
  const std::size_t length = sizeof built - 1 - start;
  if (!named || length + 1 > size) return false;
  std::memcpy(path, built + start, length + 1);
  return true;
}

bool DirectoryPath(int fd, char* path, std::size_t size) {
  // A removed directory has no name, whatever /proc says of it.
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_nlink == 0) return false;
  return PathThroughProc(fd, path, size) || PathByClimbing(fd, path, size);
}
