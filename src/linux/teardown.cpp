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
// standard streams and every other descriptor it was given, takes a shared
// lock on this user's closer file, and only then does the process go on to
// its exit, so that a reader of its output sees the end of it at the exit
// and not later. The process closes its own copies, which costs nothing
// while the child still holds them; its exit closes its end of a socket
// that the child waits on. Then the child, with the root as its working
// directory and the idle I/O class, closes the instances one after another,
// the cheapest order, and ends.
//
// Until it has freed them, its watches and instances still count against
// the user's inotify limits, so a run started at once may meet the limit
// that the last one's watches fill. The closer files tell such a run the
// children that really hold watches under its limits (closer_files.h):
// each child takes a shared lock on this user's file for its namespace,
// and the run asks the kernel which process holds one whose watches count
// against the limit it met, sleeps on that process's pidfd until it ends,
// at most until the run's time limit, then tries again (WaitForCloser).
//
// The child's CPU priority: the lowest (nice 19, SCHED_IDLE) only where a
// waiting run may give it back its own, which the kernel allows where the
// child's RLIMIT_NICE (raised to its hard limit) allows nice values down to
// the run's, or with CAP_SYS_NICE; a run that waits for it does so, and a
// busy machine then cannot starve the child of the CPU that the run's
// watches need. Elsewhere (an ordinary user, whose limit is 0) the child
// keeps the process's own CPU priority: at idle priority, with every CPU
// busy, it would keep the watches from the next run for a minute.
//
// What it cannot: a child that outlives its parent is reaped by the
// process's reaper (the nearest subreaper, else PID 1 of its pid
// namespace). Where PID 1 neither catches nor ignores SIGCHLD, as an init
// that never reaps, every child would stay a zombie, one for each run; a
// process that is PID 1 itself takes every process of its namespace with
// it when it ends, and waits for them; where /proc is another pid
// namespace's, its PID 1 is not this process's reaper and says nothing of
// it. In all three the process closes the instances itself, in lines of
// closes on one CPU (instances.h), as it does when no child can be made
// (a limit of processes, a filter of system calls that refuses fork). It
// cannot tell a PID 1 that catches SIGCHLD and still never reaps, nor a
// subreaper that never reaps: there one zombie stays for each run. A run
// sleeps on the pidfd only of a child of its own pid namespace (one of
// another is looked at again every few milliseconds), and where /tmp
// cannot hold the file (missing, read only, or the name taken by another
// user) it waits for none: it then fails at the limit as it would without
// a child. The fork comes after the walk's threads are joined, and the
// child makes only system calls.

#include "teardown.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "closer_files.h"

namespace {

// The ioprio_set(2) values of the idle I/O class for this process, which
// the C library has no names for.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioIdle = 3 << 13;

// The child's name in /proc, for the people who look.
constexpr char kCloserName[] = "tolvane-close";

// Two looks without a closer this far apart, in milliseconds, are about
// two failures.
constexpr std::int64_t kLookApart = 100;

// Whether PID 1 of the process's namespace reaps the children left to it:
// it catches SIGCHLD, or ignores it, which has the kernel reap them. /proc
// must be this namespace's: its "self" is then this process's own pid.
bool InitReaps() {
  char self[16] = {};
  if (readlink("/proc/self", self, sizeof self - 1) <= 0 ||
      std::strtol(self, nullptr, 10) != getpid()) {
    return false;
  }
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

// Whether a process of this user's may give a child lowered to the idle
// policy and nice 19 back this process's nice value: the child's
// RLIMIT_NICE, which it raises to the hard limit, allows it, or the
// process may lower nice values at all (CAP_SYS_NICE), which a step down
// and back tells.
bool MayRaiseAgain() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return false;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 &&
      (limit.rlim_max == RLIM_INFINITY ||
       limit.rlim_max >= static_cast<rlim_t>(20 - nice))) {
    return true;
  }
  if (nice <= -20 || setpriority(PRIO_PROCESS, 0, nice - 1) != 0) return false;
  setpriority(PRIO_PROCESS, 0, nice);
  return true;
}

// Gives the process (0: this one) the idle I/O class, and with cpu the
// lowest CPU priority too.
void LowerPriority(pid_t process, bool cpu) {
  if (cpu) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(process), 19);
    const struct sched_param lowest = {};
    sched_setscheduler(process, SCHED_IDLE, &lowest);
  }
  syscall(SYS_ioprio_set, kIoprioWhoProcess, process, kIoprioIdle);
}

// Gives the process this one's own priorities, CPU and I/O.
void RaisePriority(pid_t process) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(process), nice);
  int policy = sched_getscheduler(0);
  if (policy != SCHED_BATCH && policy != SCHED_IDLE) policy = SCHED_OTHER;
  const struct sched_param normal = {};
  sched_setscheduler(process, policy, &normal);
  const long io = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  if (io >= 0) syscall(SYS_ioprio_set, kIoprioWhoProcess, process, io);
}

// What the child takes over: the instances, and the marks' instance where
// there is one; the closer file's name; whether it takes the lowest CPU
// priority.
struct Kept {
  int count;
  int fds[kMaxInstances + 1];
  char closer_file[kCloserFileSize];
  bool idle;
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
  if (kept->idle) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NICE, &limit) == 0 &&
        limit.rlim_cur != limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NICE, &limit);
    }
  }
  const int lock = LockAsCloser(kept->closer_file);
  // Now the parent may end: it waits for this.
  const char ready = 1;
  while (write(channel, &ready, 1) < 0 && errno == EINTR) {
  }
  LowerPriority(0, kept->idle);
  // The parent closes its copies before it ends, and its end of the
  // socket with its exit: a close here before that would leave the parent
  // the last, and it would pay.
  for (;;) {
    char byte = 0;
    const ssize_t bytes = read(channel, &byte, 1);
    if (bytes == 0 || (bytes < 0 && errno != EINTR)) break;
  }
  for (int i = 0; i < kept->count; ++i) close(kept->fds[i]);
  if (lock >= 0) RemoveIfLast(lock, kept->closer_file);
  _exit(0);
}

// The time left until deadline (-1: none), in milliseconds as poll takes
// them: -1 for no limit.
int TimeLeft(std::int64_t deadline) {
  if (deadline < 0) return -1;
  const std::int64_t left = deadline - MonotonicMilliseconds();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Sleeps until the closer holder ends, at most for left milliseconds (-1:
// no limit), having given it this process's priority. A holder that this
// namespace cannot name, or a kernel without pidfds, is given a moment.
void SleepOnCloser(const char* path, pid_t holder, int left) {
  const int pidfd =
      holder > 0 ? static_cast<int>(syscall(SYS_pidfd_open, holder, 0)) : -1;
  // With its pidfd open, the holder still holding the lock is that process.
  if (pidfd >= 0 && LockHolder(path) == holder) {
    RaisePriority(holder);
    struct pollfd ended = {pidfd, POLLIN, 0};
    while (poll(&ended, 1, left) < 0 && errno == EINTR) {
    }
  } else if (pidfd < 0) {
    const int moment = left >= 0 && left < 5 ? left : 5;
    const struct timespec pause = {0, moment * 1000000L};
    nanosleep(&pause, nullptr);
  }
  if (pidfd >= 0) close(pidfd);
}

// Whether this thread's last look found a closer, or was long enough ago
// to be about another failure: a closer that ended between the caller's
// failure and the look has freed what it held, and the caller tries once
// more. A second look without one in a row tells the caller to give up.
bool FirstLookWithoutCloser() {
  thread_local std::int64_t last_without = -kLookApart;
  const std::int64_t now = MonotonicMilliseconds();
  const bool first = now - last_without >= kLookApart;
  last_without = first ? now : -kLookApart;
  return first;
}

}  // namespace

bool WaitForCloser(std::int64_t deadline) {
  // The caller tells the failure by errno, whatever the answer.
  const int error = errno;
  const int left = TimeLeft(deadline);
  char path[kCloserFileSize];
  const pid_t holder = left != 0 ? CloserUnder(error, path) : -1;
  if (holder >= 0) SleepOnCloser(path, holder, left);
  errno = error;
  return holder >= 0 || (left != 0 && FirstLookWithoutCloser());
}

bool CloseInstancesAfterExit(const InotifySet* set, int mark_fd) {
  if (set->count == 0 || getpid() == 1 || !InitReaps()) return false;
  Kept kept = {};
  for (int i = 0; i < set->count; ++i) kept.fds[kept.count++] = set->fds[i];
  if (mark_fd >= 0) kept.fds[kept.count++] = mark_fd;
  CloserFile(kept.closer_file);
  kept.idle = MayRaiseAgain();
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
  LowerPriority(child, kept.idle);
  for (int i = 0; i < set->count; ++i) close(set->fds[i]);
  // channel[0] stays open: the exit closes it, after every copy the
  // caller still closes.
  return true;
}
