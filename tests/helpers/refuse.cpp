// refuse SYSCALL[,SYSCALL...] COMMAND [ARG...]: runs the command with the
// named system calls refused (EPERM), as a container's seccomp profile
// refuses them, and every other system call allowed. Known names:
// unshare, fanotify_init, fanotify_mark, eventfd2.
//
// The numbers are this build's own, from its headers, and mean something
// only in the table of the architecture it was built for. Which one that
// is the helper asks the kernel, before it filters anything: a child's
// filter answers getppid with the audit architecture the kernel gives the
// helper's own calls, a byte at a time. A call that comes in with any other
// architecture (an i386 call through int 0x80 on x86-64, an arm call on
// aarch64) kills the process with SIGSYS: this build knows none of that
// table's numbers, so it cannot refuse only the named ones there. An x32
// call comes in with x86-64's architecture and bit 30 set in its number;
// the number is compared without that bit, as these calls have the same
// number in both tables. Where the kernel cannot say, the helper fails
// with the reason and runs nothing.

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Known {
  const char* name;
  unsigned number;
};

constexpr Known kKnown[] = {
    {"unshare", SYS_unshare},
    {"fanotify_init", SYS_fanotify_init},
    {"fanotify_mark", SYS_fanotify_mark},
    {"eventfd2", SYS_eventfd2},
};

constexpr int kMaxRefused = 8;
// What x86-64 sets in the number of an x32 call.
constexpr unsigned kX32Bit = 0x40000000;
// Above every errno the filter answers the probe with, so that none is 0.
constexpr unsigned kProbeBase = 0x100;

sock_filter Load(unsigned offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

bool Install(sock_filter* program, int length) {
  sock_fprog filter = {static_cast<unsigned short>(length), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// In a child: exits with the byte of the architecture of its own calls
// that is shift bits up, which its filter gives getppid as its error.
[[noreturn]] void ExitWithArchByte(unsigned shift) {
  sock_filter program[] = {
      Load(offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      Load(offsetof(seccomp_data, arch)),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, shift),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff),
      BPF_STMT(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_ERRNO | kProbeBase),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  if (Install(program, sizeof program / sizeof program[0]) &&
      syscall(SYS_getppid) == -1 && errno >= static_cast<int>(kProbeBase)) {
    _exit(errno & 0xff);
  }
  std::abort();  // every status is a byte: a signal says it failed
}

// The audit architecture of this program's calls, 0 where it cannot be had
// (no architecture is 0).
unsigned NativeArch() {
  unsigned arch = 0;
  for (unsigned shift = 0; shift < 32; shift += 8) {
    const pid_t child = fork();
    if (child == 0) ExitWithArchByte(shift);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child ||
        !WIFEXITED(status)) {
      return 0;
    }
    arch |= static_cast<unsigned>(WEXITSTATUS(status)) << shift;
  }
  return arch;
}

// The numbers of the names, comma-separated, in refused; their count, or
// -1 where one is unknown.
int ParseNames(const char* names, unsigned* refused) {
  int count = 0;
  for (const char* name = names; *name != '\0';) {
    const std::size_t length = std::strcspn(name, ",");
    bool found = false;
    for (const Known& known : kKnown) {
      if (std::strlen(known.name) == length &&
          std::strncmp(known.name, name, length) == 0 && count < kMaxRefused) {
        refused[count++] = known.number;
        found = true;
      }
    }
    if (!found) return -1;
    name += length;
    if (*name == ',') ++name;
  }
  return count;
}

// Checks the architecture, loads the number without the x32 bit, then one
// test for each call. Returns the program's length.
int BuildFilter(unsigned arch, const unsigned* refused, int count,
                sock_filter* program) {
  int n = 0;
  program[n++] = Load(offsetof(seccomp_data, arch));
  program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0);
  program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  program[n++] = Load(offsetof(seccomp_data, nr));
  program[n++] = BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~kX32Bit);
  for (int i = 0; i < count; ++i) {
    program[n++] =
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i] & ~kX32Bit, 0, 1);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
  }
  program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: refuse SYSCALL[,SYSCALL...] COMMAND [ARG...]\n", stderr);
    return 2;
  }
  unsigned refused[kMaxRefused];
  const int count = ParseNames(argv[1], refused);
  if (count < 0) {
    std::fprintf(stderr, "refuse: unknown system call in '%s'\n", argv[1]);
    return 2;
  }
  const unsigned arch = NativeArch();
  if (arch == 0) {
    std::fputs(
        "refuse: the kernel did not say the architecture of this "
        "program's system calls\n",
        stderr);
    return 1;
  }
  sock_filter program[5 + 2 * kMaxRefused + 1];
  if (!Install(program, BuildFilter(arch, refused, count, program))) {
    std::perror("refuse: seccomp");
    return 1;
  }
  execvp(argv[2], argv + 2);
  std::perror("refuse: exec");
  return 127;
}
