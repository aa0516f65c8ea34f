// Fuzzes the option parsing: the input, split at zero bytes, is the
// argument vector after the program's name. Run it with -close_fd_mask=3:
// the usage text and failure lines are expected output, and libFuzzer keeps
// its own reports and the sanitizers' on a stream of its own.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "command_line.h"

namespace {

constexpr int kMaxArgs = 64;
constexpr std::size_t kMaxInput = 1 << 16;

char g_text[kMaxInput + 1];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size > kMaxInput) return 0;
  std::memcpy(g_text, data, size);
  g_text[size] = '\0';

  const char* argv[kMaxArgs + 1] = {"tolvane"};
  int argc = 1;
  const char* word = g_text;
  for (std::size_t i = 0; i <= size && argc < kMaxArgs; ++i) {
    if (g_text[i] == '\0') {
      argv[argc++] = word;
      word = g_text + i + 1;
    }
  }
  argv[argc] = nullptr;

  WaitRequest request;
  const ParseOutcome outcome = ParseCommandLine(argc, argv, &request);
  if (outcome == ParseOutcome::RunWait &&
      std::strlen(request.path) >= kPathBufferSize) {
    __builtin_trap();
  }
  return 0;
}
