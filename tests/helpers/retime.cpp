// retime SECONDS DIRECTORY...: sets the times of each directory given to
// now, one after another and over and over, until SECONDS of the monotonic
// clock have passed; then exits 0 (1 when one cannot be set). A flood of
// attribute changes beside a tree, each an event of its own for a mark on
// that file system.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "seconds.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: retime SECONDS DIRECTORY...\n", stderr);
    return 2;
  }
  const double end = SecondsFromNow(argv[1]);
  while (Now() < end) {
    for (int i = 2; i < argc; ++i) {
      if (utimensat(AT_FDCWD, argv[i], nullptr, 0) != 0) {
        std::perror(argv[i]);
        return 1;
      }
    }
  }
  return 0;
}
