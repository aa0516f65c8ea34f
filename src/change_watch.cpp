#include "change_watch.h"

#include <cstdio>

#include "platform.h"

int WaitForChange(WaitRequest* request) {
  if (request->path[0] == '\0' &&
      !PlatformCurrentDirectory(request->path, kPathBufferSize)) {
    // The current directory is deleted or longer than the buffer; name it
    // the way the user knows it.
    std::fputs("Failed to monitor '.'\n", stderr);
    return 1;
  }

  const std::uint32_t filter =
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
      FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
      FILE_NOTIFY_CHANGE_LAST_WRITE;
  const WatchHandle watch = PlatformOpenWatch(
      request->path, request->watchSubtree, filter, request->timeout);
  if (watch == kInvalidWatch) {
    std::fprintf(stderr, "Failed to monitor '%s'\n", request->path);
    return 1;
  }

  // A change, the time limit and a failed wait all end the run the same way.
  PlatformWait(watch, request->timeout);
  PlatformCloseWatch(watch);
  return 0;
}
