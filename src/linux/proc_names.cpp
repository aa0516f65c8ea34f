// How a walker names the directories it reads (walker.h): by one name
// relative to its own current directory (unshare(CLONE_FS)), or where the
// threads must share one, relative to the process's task directory in
// /proc, as TID/fd/N/NAME. Names through /proc are learned from /proc
// itself (/proc/thread-self), whatever the pid namespace, and each walker
// checks once that its name of the top's descriptor leads to the top. What
// it cannot: tell a directory that may be listed but not searched through
// /proc; the lookups in it fail, and pass over.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "walker.h"

namespace {

// The calling thread's directory in /proc, as /proc itself names it:
// "PID/task/TID". In a pid namespace whose /proc is not its own (a
// container given the host's), getpid() and gettid() are the namespace's
// numbers, and names built from them lead to other processes or nowhere;
// /proc/thread-self is resolved by /proc. Returns false when it cannot be
// read (no /proc, one that does not show the process, a kernel before
// 3.17).
bool ReadThreadSelf(char* link, std::size_t size) {
  const ssize_t length = readlink("/proc/thread-self", link, size - 1);
  if (length <= 0) return false;
  link[length] = '\0';
  return true;
}

}  // namespace

const char* EntryName(Walker* walker, const char* name) {
  if (walker->own_cwd) return name;
  const std::size_t length = std::strlen(name) + 1;
  std::memcpy(walker->proc_name + walker->proc_prefix, name, length);
  return walker->proc_name;
}

bool EnterLevel(Walker* walker, int index) {
  const int fd = walker->levels[index].fd;
  if (walker->own_cwd) {
    if (fchdir(fd) != 0) return false;
  } else {
    // A directory that may be listed but not searched is not told here;
    // the lookups in it fail, and pass over.
    walker->proc_prefix =
        std::snprintf(walker->proc_name, sizeof walker->proc_name, "%s/fd/%d/",
                      walker->tid, fd);
  }
  walker->current_level = index;
  return true;
}

bool LearnProcName(Walker* walker) {
  char link[64];
  if (!ReadThreadSelf(link, sizeof link)) return false;
  const char* tid = std::strrchr(link, '/');
  if (tid == nullptr || std::strlen(tid + 1) >= sizeof walker->tid) {
    return false;
  }
  std::memcpy(walker->tid, tid + 1, std::strlen(tid + 1) + 1);
  char name[48];
  const Walk* walk = walker->walk;
  std::snprintf(name, sizeof name, "%s/fd/%d", walker->tid, walk->top_fd);
  struct stat status {};
  return stat(name, &status) == 0 && IsTop(walk, status);
}

bool ShareCurrentDirectory(Walker* walker) {
  walker->current_level = -1;
  char link[64];
  if (!ReadThreadSelf(link, sizeof link)) return false;
  char* tid = std::strrchr(link, '/');
  if (tid == nullptr) return false;
  *tid = '\0';
  char name[80];
  std::snprintf(name, sizeof name, "/proc/%s", link);
  if (chdir(name) != 0 || !LearnProcName(walker)) return false;
  walker->own_cwd = false;
  return true;
}
