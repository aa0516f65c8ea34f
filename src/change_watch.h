#pragma once

#include <cstdint>

#include "wait_request.h"

// The kinds of change a watch can ask for. The bits are those of the Windows
// change-notification filter, and every platform reads them that way.
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x01;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x02;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x04;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x08;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;

// Watches request->path (the current directory when it is empty, in which
// case path is filled in) for the first change of any of the five kinds, or
// until request->timeout has passed. Returns 0 once the wait is over and 1,
// after one line on standard error, when the directory cannot be watched.
int WaitForChange(WaitRequest* request);
