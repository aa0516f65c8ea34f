#pragma once

// The few kernel services the change watch needs, one operation for each.
// Each platform has its own file behind this header; the build picks it.

#include <cstddef>
#include <cstdint>

// The kinds of change a watch can ask for. The bits are those of the Windows
// change-notification filter, and every platform reads them that way.
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x01;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x02;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x04;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x08;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;

// A change watch, as the platform keeps it.
using WatchHandle = std::intptr_t;

// What PlatformOpenWatch returns when the directory cannot be watched.
inline constexpr WatchHandle kInvalidWatch = -1;

// Readies the process before anything is written: a write to a pipe whose
// reader is gone must fail like any other write, not end the process.
void PlatformStartProcess();

// The length of the 8-bit path as the platform's limit counts it: UTF-16
// units on Windows, as the kernel counts MAX_PATH, and bytes on Linux.
std::size_t PlatformPathLength(const char* path);

// Writes the process's current directory into buffer as zero-terminated
// 8-bit text. Returns false, and leaves buffer as it was, when the current
// directory cannot be read, does not fit in length bytes, or is longer than
// kPathMaxLength.
bool PlatformCurrentDirectory(char* buffer, std::uint32_t length);

// Opens a watch on the directory at path (and, when subtree is set, on every
// directory below it) for the kinds of change in filter, an OR of the
// FILE_NOTIFY_CHANGE_* bits. Only changes made after it returns are seen.
// Once it returns, the process holds nothing inside the watched tree (no
// working directory, no open descriptor), so that the tree can be removed
// or unmounted, and either ends the wait.
// Returns kInvalidWatch when the directory cannot be watched, whatever the
// reason. timeout is the wait's, as PlatformWait takes it: a platform whose
// arming may wait for resources to be freed waits no longer than that.
WatchHandle PlatformOpenWatch(const char* path, bool subtree,
                              std::uint32_t filter, std::uint32_t timeout);

// Blocks until the watch has seen a change or timeout ms have passed,
// whichever comes first. kNoTimeout waits without limit; 0 looks once.
void PlatformWait(WatchHandle watch, std::uint32_t timeout);

// Releases the watch.
void PlatformCloseWatch(WatchHandle watch);
