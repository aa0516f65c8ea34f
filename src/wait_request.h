#pragma once

#include <cstddef>
#include <cstdint>

// The longest path the platform accepts, counted as the platform counts it
// (see PlatformPathLength): 259 UTF-16 units on Windows (MAX_PATH less the
// zero), 4095 bytes on Linux (PATH_MAX less the zero). The build sets both.
inline constexpr std::size_t kPathMaxLength = TOLVANE_PATH_MAX_LENGTH;

// Size of the path buffer, the terminating zero included: room for the
// longest accepted path in its 8-bit form, which on Windows is UTF-8.
inline constexpr std::size_t kPathBufferSize = TOLVANE_PATH_BUFFER_SIZE;

// No limit on the wait, as the platform's wait reads 0xFFFFFFFF.
inline constexpr std::uint32_t kNoTimeout = 0xFFFFFFFF;

// What one run of tolvane waits for, as the command line asked for it.
struct WaitRequest {
  char path[kPathBufferSize];  // directory to watch; empty: the current one
  bool watchSubtree;           // also watch every directory below path
  std::uint32_t timeout;       // limit of the wait in ms; kNoTimeout: none
};
