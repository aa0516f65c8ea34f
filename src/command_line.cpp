#include "command_line.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "change_watch.h"
#include "platform.h"

namespace {

// Reads text as a signed decimal number the way the C library's atol does:
// leading white space, one optional sign, digits up to the first non-digit,
// 0 when there are none. Values beyond the signed 32-bit range saturate.
// The result keeps the bits of the signed number, so -1 is kNoTimeout.
std::uint32_t ParseMilliseconds(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' ||
         *text == '\f' || *text == '\r') {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  // The magnitude stops growing one past the largest that fits, so it
  // cannot overflow however many digits follow.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) magnitude = limit;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

}  // namespace

ParseOutcome ParseCommandLine(int argc, const char* const* argv,
                              WaitRequest* request) {
  request->path[0] = '\0';
  request->watchSubtree = false;
  request->timeout = kNoTimeout;

  // A "-d" value that does not fit is reported only if no later "-d"
  // replaces it and no "--help" follows, as for any other option.
  const char* overlong_path = nullptr;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-d") == 0 || std::strcmp(arg, "-t") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "Missing value for '%s'\n", arg);
        return ParseOutcome::ParseFailed;
      }
      const char* value = argv[++i];
      if (arg[1] == 't') {
        request->timeout = ParseMilliseconds(value);
      } else if (std::strlen(value) >= kPathBufferSize ||
                 PlatformPathLength(value) > kPathMaxLength) {
        overlong_path = value;
      } else {
        std::memcpy(request->path, value, std::strlen(value) + 1);
        overlong_path = nullptr;
      }
    } else if (std::strcmp(arg, "-s") == 0) {
      request->watchSubtree = true;
    } else if (std::strcmp(arg, "--help") == 0) {
      PrintUsage();
      return ParseOutcome::HelpShown;
    }
  }

  if (overlong_path != nullptr) {
    std::fprintf(stderr, "Failed to monitor '%s'\n", overlong_path);
    return ParseOutcome::ParseFailed;
  }
  return ParseOutcome::RunWait;
}

void PrintUsage() {
  std::fputs(
      "Usage: tolvane [-d path] [-s] [-t milliseconds]\n"
      "If -d is not given, tolvane will wait for changes in the current "
      "directorty\n"
      "If -s is given, subdirectories will also be monitored\n"
      "If -t is given, a timeout of the given milliseconds is used\n",
      stdout);
}

int RunTolvane(int argc, const char* const* argv) {
  WaitRequest request{};
  switch (ParseCommandLine(argc, argv, &request)) {
    case ParseOutcome::HelpShown:
      return 0;
    case ParseOutcome::ParseFailed:
      return 1;
    case ParseOutcome::RunWait:
      break;
  }
  return WaitForChange(&request);
}
