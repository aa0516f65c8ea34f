// pid_init REPORT MODE COMMAND [ARG...]: runs the command as PID 2 of a pid
// namespace of its own (and a mount namespace, with its own /proc), under a
// PID 1 that catches SIGCHLD, or with MODE "deaf" one that leaves SIGCHLD
// at its default, as an init that never reaps. Once the command has ended,
// PID 1 writes REPORT as JSON: the command's status (its exit status, or
// minus the signal that ended it); for each process left to PID 1 at that
// moment, what it held (stopped while it is looked at: its name, working
// directory, open files, nice value, scheduling policy and I/O class, or
// -1 where it cannot be read); how many it
// reaped after; and with "deaf", how many zombies were left once nothing
// else ran (or 10 s passed). The host side writes the command's process id,
// as the host sees it, to REPORT.pid, and ends with PID 1's status. Neither
// side keeps the standard streams once the command runs: they are the
// command's alone. Any other MODE is the reaping one. Its /proc is kept
// from the host's mounts by making the mounts private from / down, or
// where / is no mount point (in a chroot) from /proc down; where neither
// can be, PID 1 writes why to REPORT.skip and ends with status 77, the
// command never run.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMostLeft = 16;
constexpr int kMostFds = 32;
constexpr int kPathSize = 4096;

struct Left {
  char comm[64];
  char cwd[kPathSize];
  char fds[kMostFds][kPathSize];
  int fd_count;
  long nice;
  long policy;
  long io;  // the class of ioprio_get(2), or -1
};

Left g_left[kMostLeft];

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

void Pause(long nanoseconds) {
  const timespec pause = {0, nanoseconds};
  nanosleep(&pause, nullptr);
}

void DropStreams() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  close(null);
}

// The whole of a small file, as a string; empty if it cannot be read.
void ReadText(const char* path, char* text, std::size_t size) {
  text[0] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = read(fd, text, size - 1);
  text[got > 0 ? got : 0] = '\0';
  close(fd);
}

// The process ids in /proc/PID/task/PID/children, at most `most`.
int Children(pid_t pid, pid_t* pids, int most) {
  char path[64];
  char text[8192];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
  ReadText(path, text, sizeof text);
  int count = 0;
  for (char* at = text; count < most;) {
    char* end = nullptr;
    const long value = std::strtol(at, &end, 10);
    if (end == at) break;
    pids[count++] = static_cast<pid_t>(value);
    at = end;
  }
  return count;
}

int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The fields of /proc/PID/stat after the name, split in place; returns
// how many, 0 if the process is gone.
int StatFields(pid_t pid, char* text, std::size_t size, char** fields,
               int most) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  ReadText(path, text, size);
  char* at = std::strrchr(text, ')');
  int count = 0;
  for (char* save = nullptr; at != nullptr && count < most; at = nullptr) {
    for (char* field = strtok_r(at + 1, " \n", &save);
         field != nullptr && count < most;
         field = strtok_r(nullptr, " \n", &save)) {
      fields[count++] = field;
    }
  }
  return count;
}

bool ReadLink(const char* path, char* target, std::size_t size) {
  const ssize_t got = readlink(path, target, size - 1);
  if (got < 0) return false;
  target[got] = '\0';
  return true;
}

void ReadFds(pid_t pid, Left& left) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  left.fd_count = 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) return;
  for (const dirent* entry = readdir(dir);
       entry != nullptr && left.fd_count < kMostFds; entry = readdir(dir)) {
    char link[320];
    std::snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
    if (entry->d_name[0] != '.' &&
        ReadLink(link, left.fds[left.fd_count], kPathSize)) {
      ++left.fd_count;
    }
  }
  closedir(dir);
}

// What process pid holds, looked at while it is stopped; false if it ended
// meanwhile.
bool LookAt(pid_t pid, Left& left) {
  if (kill(pid, SIGSTOP) != 0) return false;
  char text[4096];
  char* fields[48];
  bool found = StatFields(pid, text, sizeof text, fields, 48) > 38;
  if (found) {
    char path[64];
    // From the state on: nice is the 19th field of the line, the
    // scheduling policy the 41st.
    left.nice = std::strtol(fields[16], nullptr, 10);
    left.policy = std::strtol(fields[38], nullptr, 10);
    const long io = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, pid);
    left.io = io < 0 ? -1 : io >> 13;
    ReadFds(pid, left);
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    ReadText(path, left.comm, sizeof left.comm);
    left.comm[std::strcspn(left.comm, "\n")] = '\0';
    std::snprintf(path, sizeof path, "/proc/%d/cwd", pid);
    found = left.comm[0] != '\0' && ReadLink(path, left.cwd, kPathSize);
  }
  kill(pid, SIGCONT);
  return found;
}

// With "deaf": once every child of PID 1 is a zombie (or 10 s have
// passed, then 0), how many there are.
int ZombiesLeft() {
  const double deadline = Now() + 10;
  while (Now() < deadline) {
    pid_t pids[1024];
    const int count = Children(1, pids, 1024);
    bool all = true;
    for (int i = 0; i < count && all; ++i) {
      char text[4096];
      char* fields[1];
      all = StatFields(pids[i], text, sizeof text, fields, 1) == 0 ||
            std::strcmp(fields[0], "Z") == 0;
    }
    if (all) return count;
    Pause(10L * 1000 * 1000);
  }
  return 0;
}

int ReapAll() {
  int reaped = 0;
  for (;;) {
    if (wait(nullptr) > 0) {
      ++reaped;
    } else if (errno != EINTR) {
      return reaped;
    }
  }
}

void PutString(FILE* out, const char* text) {
  std::fputc('"', out);
  for (const char* at = text; *at != '\0'; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '"' || byte == '\\') {
      std::fprintf(out, "\\%c", byte);
    } else if (byte < 0x20) {
      std::fprintf(out, "\\u%04x", byte);
    } else {
      std::fputc(byte, out);
    }
  }
  std::fputc('"', out);
}

void PutLeft(FILE* out, const Left& left) {
  std::fputs("{\"comm\": ", out);
  PutString(out, left.comm);
  std::fputs(", \"cwd\": ", out);
  PutString(out, left.cwd);
  std::fputs(", \"fds\": [", out);
  for (int i = 0; i < left.fd_count; ++i) {
    if (i > 0) std::fputs(", ", out);
    PutString(out, left.fds[i]);
  }
  std::fprintf(out, "], \"nice\": %ld, \"policy\": %ld, \"io\": %ld}",
               left.nice, left.policy, left.io);
}

bool WriteReport(const char* report, int status, int left, int orphans,
                 int reaped, int zombies) {
  FILE* out = std::fopen(report, "we");
  if (out == nullptr) return false;
  std::fprintf(out, "{\"status\": %d, \"left\": [", status);
  for (int i = 0; i < left; ++i) {
    if (i > 0) std::fputs(", ", out);
    PutLeft(out, g_left[i]);
  }
  std::fprintf(out, "], \"orphans\": %d, \"reaped\": %d, \"zombies\": %d}\n",
               orphans, reaped, zombies);
  return std::fclose(out) == 0;
}

void CatchChild(int /*signal*/) {}

// A mount namespace of its own with its own /proc, none of it seen by the
// host; else writes why to REPORT.skip and returns false.
bool OwnProc(const char* report) {
  const char* failed = "unshare(CLONE_NEWNS)";
  if (unshare(CLONE_NEWNS) == 0) {
    failed = "making the mounts private from / or from /proc";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
        mount("none", "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      failed = "mount -t proc";
      if (mount("proc", "/proc", "proc", 0, nullptr) == 0) return true;
    }
  }
  const int error = errno;
  char path[kPathSize];
  std::snprintf(path, sizeof path, "%s.skip", report);
  FILE* out = std::fopen(path, "we");
  if (out != nullptr) {
    std::fprintf(out, "%s: %s\n", failed, std::strerror(error));
    std::fclose(out);
  }
  return false;
}

// PID 1: runs the command, then writes the report.
int Init(const char* report, bool deaf, char** command) {
  if (!OwnProc(report)) return 77;
  if (!deaf) {
    struct sigaction action {};
    action.sa_handler = CatchChild;
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
  }
  const pid_t child = fork();
  if (child == 0) {
    execvp(command[0], command);
    _exit(127);
  }
  DropStreams();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t orphans[kMostLeft];
  const int orphan_count = Children(1, orphans, kMostLeft);
  int left = 0;
  for (int i = 0; i < orphan_count; ++i) {
    if (LookAt(orphans[i], g_left[left])) ++left;
  }
  const int zombies = deaf ? ZombiesLeft() : 0;
  const int reaped = deaf ? 0 : ReapAll();
  return WriteReport(report, ExitCode(status), left, orphan_count, reaped,
                     zombies)
             ? 0
             : 71;
}

// The host side: names the command's process, then waits for PID 1.
int Host(pid_t init, const char* report) {
  DropStreams();
  char path[kPathSize];
  char done[kPathSize];
  std::snprintf(path, sizeof path, "%s.pid.tmp", report);
  std::snprintf(done, sizeof done, "%s.pid", report);
  int status = 0;
  // Until the command has started, or PID 1 has ended without it.
  for (;;) {
    pid_t found[1];
    if (Children(init, found, 1) == 1) {
      FILE* out = std::fopen(path, "we");
      if (out != nullptr) {
        std::fprintf(out, "%d", found[0]);
        if (std::fclose(out) == 0) rename(path, done);
      }
      break;
    }
    if (waitpid(init, &status, WNOHANG) == init) return ExitCode(status) & 0xFF;
    Pause(1000L * 1000);
  }
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  return ExitCode(status) & 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: pid_init REPORT MODE COMMAND [ARG...]\n", stderr);
    return 2;
  }
  if (unshare(CLONE_NEWPID) != 0) {
    std::fprintf(stderr, "pid_init: unshare: %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t init = fork();
  if (init < 0) {
    std::fprintf(stderr, "pid_init: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (init > 0) return Host(init, argv[1]);
  _exit(Init(argv[1], std::strcmp(argv[2], "deaf") == 0, argv + 3));
}
