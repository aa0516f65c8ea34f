#pragma once

// Scanning for the changes that inotify cannot see. inotify reports only
// what this machine's own kernel does; on network and FUSE file systems a
// change made elsewhere (by the server, another client, the FUSE daemon's
// backing store) never produces an event. Directories on such file systems
// are also scanned: each scan folds every entry into one order-independent
// digest, so that nothing of the tree is kept between scans, and a digest
// that differs from the first one is a change.

#include <limits.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>

// The most directories that are scanned as roots: the top, and each mount
// of such a file system below it.
inline constexpr int kMaxScanRoots = 64;

// A directory scanned, by its absolute path.
struct ScanRoot {
  char path[PATH_MAX];
  dev_t device;
  ino_t inode;
  bool deep;
  bool own;
  bool stable_inodes;  // not FUSE, whose inode numbers may change
};

// The stack of levels one scan walks on (scan.cpp's).
struct ScanStack;

// The scanned part of one watch. Walkers add roots from their threads
// while the watch is armed: lock guards count, roots and stack then. The
// wait alone reads them afterwards, once the walk's threads are joined.
struct ScanSet {
  pthread_mutex_t lock;
  int count;
  ScanRoot roots[kMaxScanRoots];
  ScanStack* stack;  // mapped with the first root
};

// Readies a zeroed set, with no roots.
void OpenScanSet(ScanSet* scan);

// Releases what the set holds.
void CloseScanSet(ScanSet* scan);

// Adds the directory open as fd, which is on such a file system, to scan
// as a root. With deep, everything below it on its own device is scanned, else
// only its entries; with own, its own attributes count too. The directory
// is named again by its absolute path at each scan, and must still be the
// same directory then (device, and inode where the file system keeps them):
// nothing of it is held open in between. The path is learned as names.h
// learns it, and no current directory moves. A path already added is not
// added again. Safe to call from several threads.
// Returns false when the path cannot be learned, the memory of the scan
// cannot be had, or the table of roots is full.
bool AddScanRoot(ScanSet* scan, int fd, bool deep, bool own);

// What a scan asks, now and then, of the one who waits: true to give up
// the scan at once (the time limit has passed, or a change was seen).
struct ScanStop {
  bool (*must_stop)(void* context);
  void* context;
};

enum ScanOutcome {
  kScanDone,     // the digest is written
  kScanStopped,  // stop asked for the scan to end
  kScanChanged,  // the baseline met an entry changed since it began
};

// Scans every root and writes the digest of all it met. With since (the
// baseline, taken once the watch is armed at that moment of the real-time
// clock), an entry whose change time is at or after it is a change, unless
// the time lies further ahead of the clock, as the scan read it, than a
// file server's clock may run: such a stamp from the future is no change.
ScanOutcome ScanRoots(ScanSet* scan, std::uint64_t* digest, ScanStop stop,
                      const struct timespec* since);
