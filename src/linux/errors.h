#pragma once

// What the kernel's errors mean to the watch: one list, for the walk and
// the marks alike, of those that pass a directory below the top over, and
// of those that mean it is gone. What it cannot: tell from an error alone
// that a directory is gone where the file system says so another way; the
// walk then looks again (walk.cpp).

#include <errno.h>

// A directory below the top vanished, was replaced by something else, or
// may not be read: it is passed over. Its removal or replacement is a
// change in its parent, which is already watched.
inline bool IsPassedOver(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES ||
         error == ELOOP || error == EPERM;
}

// The same, and what a directory that vanished while it was read says on
// NFS (ESTALE) and in /proc, for a task that is reaped (ESRCH).
inline bool IsGone(int error) {
  return IsPassedOver(error) || error == ESTALE || error == ESRCH;
}

// The process, or the system, has no descriptor left to give.
inline bool IsOutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}
