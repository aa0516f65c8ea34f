// closer DIRECTORY...: holds one inotify instance with a watch on each
// directory given, under the name a closing child of the program has
// (tolvane-close), until its standard input ends: a child of an earlier
// run, still freeing its watches. Prints "armed" once every watch is held;
// a directory it cannot watch is one line on standard error and status 1.

#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  prctl(PR_SET_NAME, "tolvane-close", 0, 0, 0);
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "closer: inotify_init1: %s\n", std::strerror(errno));
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (inotify_add_watch(fd, argv[i], IN_CREATE) < 0) {
      std::fprintf(stderr, "closer: inotify_add_watch %s: %s\n", argv[i],
                   std::strerror(errno));
      return 1;
    }
  }
  std::puts("armed");
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
