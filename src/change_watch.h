#pragma once

#include "wait_request.h"

// Watches request->path (the current directory when it is empty, in which
// case path is filled in) for the first change of any of the five kinds, or
// until request->timeout has passed. Returns 0 once the wait is over and 1,
// after one line on standard error, when the directory cannot be watched.
int WaitForChange(WaitRequest* request);
