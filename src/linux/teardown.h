#pragma once

// The end of the watch on Linux: its instances closed by a child of the
// process, after the process has ended, where that can be (teardown.cpp).

#include <cstdint>

#include "instances.h"

// Hands the instances, and the marks' instance mark_fd unless it is -1, to
// a child that closes them once the process has ended, and closes the
// process's own copies of the instances; the caller closes its copy of
// mark_fd, which then costs nothing, and must not hold any of them at its
// exit. Returns false, with everything still open, where no child is made
// for that; the caller then closes them itself (CloseInstances).
bool CloseInstancesAfterExit(const InotifySet* set, int mark_fd);

// Where a child of an earlier run still frees watches or instances that
// count against the limit that errno says was met (ENOSPC: watches; else
// instances; closer_files.h says which count, in this user namespace and
// those above and below), gives it this process's priority, sleeps until it
// ends or deadline (on clock.h's clock; -1: none) passes, and returns true;
// returns false at once where none does, or the deadline has passed. errno is
// left as it was.
bool WaitForCloser(std::int64_t deadline);
