#pragma once

#include <cstddef>
#include <cstdint>

// Size of the path buffer, the terminating zero included. The build sets it
// per platform: MAX_PATH (260) on Windows, PATH_MAX (4096) on Linux.
inline constexpr std::size_t kPathBufferSize = TOLVANE_PATH_BUFFER_SIZE;

// No limit on the wait, as the platform's wait reads 0xFFFFFFFF.
inline constexpr std::uint32_t kNoTimeout = 0xFFFFFFFF;

// What one run of tolvane waits for, as the command line asked for it.
struct WaitRequest {
  char path[kPathBufferSize];  // directory to watch; empty: the current one
  bool watchSubtree;           // also watch every directory below path
  std::uint32_t timeout;       // limit of the wait in ms; kNoTimeout: none
};
