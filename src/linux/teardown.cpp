// The end of the watch: its inotify instances closed without the process
// waiting for the kernel to free their watches.
//
// The close that drops an instance's last reference detaches and frees
// every one of its watches in the closing thread, about a microsecond each,
// and then waits for the kernel's one shared reaper of marks: a grace
// period at least, and whatever other processes have left it to free. A
// process that closed its instances itself, or left them to its exit, would
// end only then: milliseconds for one watch, seconds for a large tree.
//
// What it gives: the instances (and the fanotify instance of the marks,
// where there is one) go to a child made for that. It lets go of the
// standard streams and every other descriptor it was given, and only then
// does the process go on to its exit, so that a reader of its output sees
// the end of it at the exit and not later. The process closes its own
// copies, which costs nothing while the child still holds them; its exit
// closes its end of a socket that the child waits on. Then the child, with
// the root as its working directory, at the lowest priority it may take
// (nice 19, SCHED_IDLE, the idle I/O class), closes the instances one
// after another, the cheapest order, and ends.
//
// The child names itself tolvane-close in /proc. Until it has freed them,
// its watches and instances still count against the user's inotify
// limits, so a run started at once may meet the limit that the last one's
// watches fill: its walk then waits while such a child of the same user
// runs, and tries again (WaitForCloser).
//
// What it cannot: a child that outlives its parent is reaped by the
// process's reaper (the nearest subreaper, else PID 1 of its pid
// namespace). Where PID 1 neither catches nor ignores SIGCHLD, as an init
// that never reaps, every child would stay a zombie, one for each run; a
// process that is PID 1 itself takes every process of its namespace with
// it when it ends, and waits for them. In both the process closes the
// instances itself, as it does when no child can be made (a limit of
// processes, a filter of system calls that refuses fork). It cannot tell
// a PID 1 that catches SIGCHLD and still never reaps, nor a subreaper that
// never reaps: there one zombie stays for each run. The child's time is
// the kernel's to give: on a machine busy to its last CPU, at idle
// priority, the watches may stay counted against the user's limits a while
// after the process has ended. The fork comes after the walk's threads
// are joined, and the child makes only system calls.

#include "teardown.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The ioprio_set(2) values of the idle I/O class for this process, which
// the C library has no names for.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioIdle = 3 << 13;

// The child's name in /proc, by which a later run tells it.
constexpr char kCloserName[] = "tolvane-close";

// Whether PID 1 of the process's namespace reaps the children left to it:
// it catches SIGCHLD, or ignores it, which has the kernel reap them.
bool InitReaps() {
  const int fd = open("/proc/1/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[4096];
  const ssize_t bytes = read(fd, status, sizeof status - 1);
  close(fd);
  if (bytes <= 0) return false;
  status[bytes] = '\0';
  // Each mask is a hexadecimal number whose bit n stands for signal n + 1.
  const unsigned long child_bit = 1UL << (SIGCHLD - 1);
  bool reaps = false;
  const char* const fields[] = {"\nSigIgn:", "\nSigCgt:"};
  for (const char* field : fields) {
    const char* found = std::strstr(status, field);
    if (found == nullptr) return false;
    char* end = nullptr;
    const unsigned long long mask =
        std::strtoull(found + std::strlen(field), &end, 16);
    if (end == found + std::strlen(field)) return false;
    if (mask & child_bit) reaps = true;
  }
  return reaps;
}

// Gives the process (0: this one) the lowest priority it may have.
void LowerPriority(pid_t process) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(process), 19);
  const struct sched_param lowest = {};
  sched_setscheduler(process, SCHED_IDLE, &lowest);
  syscall(SYS_ioprio_set, kIoprioWhoProcess, process, kIoprioIdle);
}

// The descriptors the child takes over: the instances, and the marks'
// instance where there is one.
struct Kept {
  int count;
  int fds[kMaxInstances + 1];
};

// Closes every descriptor but those kept and the socket.
void CloseAllBut(const Kept* kept, int channel) {
  int keep[kMaxInstances + 2];
  int count = 0;
  for (int i = 0; i < kept->count; ++i) keep[count++] = kept->fds[i];
  keep[count++] = channel;
  // In rising order, so that the ranges between them can be closed.
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int swap = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = swap;
    }
  }
  unsigned int from = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned int fd = static_cast<unsigned int>(keep[i]);
    if (fd > from) syscall(SYS_close_range, from, fd - 1, 0U);
    from = fd + 1;
  }
  syscall(SYS_close_range, from, ~0U, 0U);
}

// The child: takes the descriptors over, and ends once they are closed.
// Only system calls: the parent may have had threads.
[[noreturn]] void CloseInChild(const Kept* kept, int channel) {
  CloseAllBut(kept, channel);
  prctl(PR_SET_NAME, kCloserName, 0, 0, 0);
  // Now the parent may end: it waits for this.
  const char ready = 1;
  while (write(channel, &ready, 1) < 0 && errno == EINTR) {
  }
  LowerPriority(0);
  // The parent closes its copies before it ends, and its end of the
  // socket with its exit: a close here before that would leave the parent
  // the last, and it would pay.
  for (;;) {
    char byte = 0;
    const ssize_t bytes = read(channel, &byte, 1);
    if (bytes == 0 || (bytes < 0 && errno != EINTR)) break;
  }
  for (int i = 0; i < kept->count; ++i) close(kept->fds[i]);
  _exit(0);
}

// Whether the process named by the entry of /proc open as proc is a
// closer of this user's.
bool IsCloser(int proc, const char* entry) {
  struct stat status {};
  if (fstatat(proc, entry, &status, 0) != 0 || status.st_uid != geteuid()) {
    return false;
  }
  char name[sizeof(dirent64::d_name) + 8];
  std::snprintf(name, sizeof name, "%s/comm", entry);
  const int fd = openat(proc, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char comm[32];
  const ssize_t bytes = read(fd, comm, sizeof comm);
  close(fd);
  const std::size_t length = sizeof kCloserName - 1;
  return bytes == static_cast<ssize_t>(length + 1) &&
         std::memcmp(comm, kCloserName, length) == 0;
}

// Whether a closer of this user's runs, as /proc shows the processes.
bool CloserRuns() {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  alignas(8) char listing[4096];
  bool found = false;
  const pid_t self = getpid();
  while (!found) {
    const ssize_t bytes = getdents64(proc, listing, sizeof listing);
    if (bytes <= 0) break;
    for (ssize_t offset = 0; offset < bytes && !found;) {
      const dirent64* entry =
          reinterpret_cast<const dirent64*>(listing + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      if (std::strtol(name, nullptr, 10) == self) continue;
      found = IsCloser(proc, name);
    }
  }
  close(proc);
  return found;
}

}  // namespace

bool WaitForCloser() {
  // The caller tells the failure by errno, whatever the answer.
  const int error = errno;
  const bool runs = CloserRuns();
  if (runs) {
    const struct timespec pause = {0, 5000000L};  // 5 ms
    nanosleep(&pause, nullptr);
  }
  errno = error;
  return runs;
}

bool CloseInstancesAfterExit(const InotifySet* set, int mark_fd) {
  if (set->count == 0 || getpid() == 1 || !InitReaps()) return false;
  Kept kept = {};
  for (int i = 0; i < set->count; ++i) kept.fds[kept.count++] = set->fds[i];
  if (mark_fd >= 0) kept.fds[kept.count++] = mark_fd;
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return false;
  }
  if (child == 0) {
    close(channel[0]);
    CloseInChild(&kept, channel[1]);
  }
  close(channel[1]);
  // A byte once the child holds nothing else; the end of the stream if it
  // ended first, and then the closes pay as they would have.
  char byte = 0;
  while (read(channel[0], &byte, 1) < 0 && errno == EINTR) {
  }
  // The child lowers itself too, but only once it has told this process
  // to go on; so that it is low from the exit on, this process lowers it
  // as well. Until then it ran at this one's priority, which a busy
  // machine must not keep from answering.
  LowerPriority(child);
  for (int i = 0; i < set->count; ++i) close(set->fds[i]);
  // channel[0] stays open: the exit closes it, after every copy the
  // caller still closes.
  return true;
}
