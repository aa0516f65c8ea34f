// The change watch on the Windows kernel's change notification, which gives
// the whole contract of platform.h directly.

#include "platform.h"
// platform.h comes first: it declares the FILE_NOTIFY_CHANGE_* bits, which
// windows.h then defines again as macros of the same values.
#include <windows.h>

#include <cstring>

#include "wait_request.h"

// A write to a closed pipe fails on Windows without ending the process.
void PlatformStartProcess() {}

std::size_t PlatformPathLength(const char* path) {
  // The kernel's 8-bit calls convert from the active code page (UTF-8 under
  // the manifest) to UTF-16, and MAX_PATH counts the units of that; the
  // count includes the zero.
  const int units = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  return units > 0 ? static_cast<std::size_t>(units) - 1 : std::strlen(path);
}

bool PlatformCurrentDirectory(char* buffer, std::uint32_t length) {
  // The call returns the length without the zero when the text fit, and the
  // size it would need (so at least length) when it did not.
  char directory[kPathBufferSize];
  const DWORD size = length < kPathBufferSize ? length : kPathBufferSize;
  const DWORD written = GetCurrentDirectoryA(size, directory);
  if (written == 0 || written >= size) return false;
  if (PlatformPathLength(directory) > kPathMaxLength) return false;
  std::memcpy(buffer, directory, written + 1);
  return true;
}

WatchHandle PlatformOpenWatch(const char* path, bool subtree,
                              std::uint32_t filter, std::uint32_t /*timeout*/) {
  HANDLE handle =
      FindFirstChangeNotificationA(path, subtree ? TRUE : FALSE, filter);
  if (handle == INVALID_HANDLE_VALUE) return kInvalidWatch;
  return reinterpret_cast<WatchHandle>(handle);
}

void PlatformWait(WatchHandle watch, std::uint32_t timeout) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(watch), timeout);
}

void PlatformCloseWatch(WatchHandle watch) {
  FindCloseChangeNotification(reinterpret_cast<HANDLE>(watch));
}
