// no_unshare COMMAND [ARG...]: runs the command with unshare(2) refused
// (EPERM), as container runtimes' default seccomp profiles refuse it, and
// every other system call allowed.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: no_unshare COMMAND [ARG...]\n", stderr);
    return 2;
  }
  // System call numbers differ between architectures, so the number is compared only after the
  // architecture matches; calls of another one are allowed. The two jump counts say how many
  // instructions to skip on a match and on a mismatch: for unshare 0 falls through to EPERM, for
  // other calls 1 skips to the final allow.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter = {static_cast<unsigned short>(sizeof program /
                                                   sizeof program[0]),
                       program};
  // Without privileges the kernel accepts a filter only once no_new_privs is set, so that comes
  // first. Both last across exec and fork, so the command's children are filtered too.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::perror("no_unshare: seccomp");
    return 1;
  }
  execvp(argv[1], argv + 1);
  // Reached only when execvp fails.
  std::perror("no_unshare: exec");
  return 127;
}
