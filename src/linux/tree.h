#pragma once

// What the Linux subtree walk and the scan of remote file systems both
// need: the depth a tree may reach, the names that are no entries, and
// memory mapped only when a part of the watch needs it.

#include <sys/mman.h>

// The tree may reach this many directories below the top.
inline constexpr int kMaxDepth = 1024;

// Whether a listing's name is "." or "..", which are no entries of their
// own.
inline bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Zeroed memory of its own for a record of type T, mapped when it is first
// needed rather than held in the program's image: a process under an
// address-space limit (ulimit -v) then starts, and a part that cannot have
// its memory fails on its own. Returns nullptr when the kernel refuses.
template <typename T>
T* MapRecord() {
  void* memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return memory == MAP_FAILED ? nullptr : static_cast<T*>(memory);
}

template <typename T>
void UnmapRecord(T* record) {
  munmap(record, sizeof(T));
}
