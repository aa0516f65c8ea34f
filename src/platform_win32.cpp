// The change watch on the Windows kernel's change notification, which gives
// the whole contract of platform.h directly.

#include "platform.h"
// platform.h comes first: it declares the FILE_NOTIFY_CHANGE_* bits, which
// windows.h then defines again as macros of the same values.
#include <windows.h>

// A write to a closed pipe fails on Windows without ending the process.
void PlatformStartProcess() {}

bool PlatformCurrentDirectory(char* buffer, std::uint32_t length) {
  // The call returns the length without the zero when the text fit, and the
  // size it would need (so at least length) when it did not.
  const DWORD written = GetCurrentDirectoryA(length, buffer);
  return written != 0 && written < length;
}

WatchHandle PlatformOpenWatch(const char* path, bool subtree,
                              std::uint32_t filter) {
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
