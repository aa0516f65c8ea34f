#pragma once

// The bridge from the mark to the walk, as root. The mark (mark.h) holds a
// whole tree within a few system calls, but every writer anywhere on its
// file system pays for it for as long as it is there, and a reader of its
// events judges everyone's traffic; the walk (walk.h) costs a writer
// outside the tree nothing, but takes its time. So the walk runs in a
// thread of its own while the mark holds the tree, and once it has watched
// every directory the mark is taken away: a change is heard from the
// start, by the one or the other, and the file system pays only until the
// walk is done. What it cannot: take the mark away where the walk cannot
// hold the tree (the kernel's limits, a tree deeper than the walk goes);
// the mark then stays for the whole wait.

#include <pthread.h>

#include <atomic>

#include "instances.h"

// One walk beside a wait, and what it leaves.
struct Bridge {
  bool running;  // a thread to join
  pthread_t thread;
  int done_fd;             // an eventfd, readable once the walk has returned
  int top_fd;              // the walk's own copy of the top, or -1
  std::atomic<bool> stop;  // asks the walk to stop where it is
  Arming arming;
  // Written by the thread, and read once it is joined.
  bool armed;
  InotifySet set;
};

// Starts the walk of the tree of the directory open as top_fd, on its own
// device (the mounts of others are the mark's to watch), for the kinds of
// change in filter, with at most instances inotify instances, on a zeroed
// bridge. The process's current directory must not be in the tree: the
// walk's thread has one of its own where it can. Returns false, with
// nothing started, where the thread cannot be.
bool StartBridge(Bridge* bridge, int top_fd, std::uint32_t filter,
                 int instances);

// The descriptor that polls readable once the walk has returned, or -1
// while none runs.
int BridgeDescriptor(const Bridge* bridge);

// Joins the walk, once its descriptor is readable, and stops it first where
// it still runs. Returns whether it watched every directory; set then holds
// its instances, and also holds what a stopped walk armed by then (which
// the caller closes). Nothing runs any more once it returns.
bool EndBridge(Bridge* bridge, bool stop, InotifySet* set);
