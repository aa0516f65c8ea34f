// refuse SYSCALL[,SYSCALL...] COMMAND [ARG...]: runs the command with the
// named system calls refused (EPERM), as a container's seccomp profile
// refuses them, and every other system call allowed. Known names:
// unshare, fanotify_init, fanotify_mark.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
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
};

constexpr int kMaxRefused = 8;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: refuse SYSCALL[,SYSCALL...] COMMAND [ARG...]\n", stderr);
    return 2;
  }
  unsigned refused[kMaxRefused];
  int count = 0;
  for (const char* name = argv[1]; *name != '\0';) {
    const std::size_t length = std::strcspn(name, ",");
    bool found = false;
    for (const Known& known : kKnown) {
      if (std::strlen(known.name) == length &&
          std::strncmp(known.name, name, length) == 0 && count < kMaxRefused) {
        refused[count++] = known.number;
        found = true;
      }
    }
    if (!found) {
      std::fprintf(stderr, "refuse: unknown system call in '%s'\n", argv[1]);
      return 2;
    }
    name += length;
    if (*name == ',') ++name;
  }
  // Check the architecture, load the number, then one test for each call.
  sock_filter program[4 + 2 * kMaxRefused + 1];
  int n = 0;
  program[n++] =
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  program[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (int i = 0; i < count; ++i) {
    program[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i], 0, 1);
    program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
  }
  program[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog filter = {static_cast<unsigned short>(n), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::perror("refuse: seccomp");
    return 1;
  }
  execvp(argv[2], argv + 2);
  std::perror("refuse: exec");
  return 127;
}
