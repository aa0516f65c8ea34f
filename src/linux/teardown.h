#pragma once

// The end of the watch on Linux: its instances closed by a child of the
// process, after the process has ended, where that can be (teardown.cpp).

#include "instances.h"

// Hands the instances, and the marks' instance mark_fd unless it is -1, to
// a child that closes them once the process has ended, and closes the
// process's own copies of the instances; the caller closes its copy of
// mark_fd, which then costs nothing, and must not hold any of them at its
// exit. Returns false, with everything still open, where no child is made
// for that; the caller then closes them itself.
bool CloseInstancesAfterExit(const InotifySet* set, int mark_fd);

// Where a child of an earlier run of this user's still frees its watches,
// which count against the user's limits until they are freed, waits a
// moment and returns true; returns false at once where none does. errno
// is left as it was.
bool WaitForCloser();
