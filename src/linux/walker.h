#pragma once

// What the files of the subtree walk share (walk.cpp, handover.cpp,
// walkers.cpp, proc_names.cpp): the records of one arming's walks and of
// each walker, and what each file gives the others. Nothing outside the
// walk includes it; the rest of the watch sees walk.h.

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "instances.h"
#include "tree.h"

inline constexpr int kListingSize = 2048;

// One directory on a walker's stack (or in the queue), watched and open,
// and how far its listing is read.
struct Level {
  int fd;
  int used;  // bytes of listing that the last read returned
  int next;  // offset of the next entry to visit
  // Subdirectories not yet met, from the link count where the file system
  // keeps it exactly; -1 where it is not known. At 0 nothing more is read.
  long unseen;
  int depth;  // distance from the top
  dev_t device;
  ino_t inode;
  alignas(8) char listing[kListingSize];
};

// What the walk learns of each device, once per device and walker: whether
// its link counts are exact, and whether it is scanned. The table is small;
// a device that does not fit in it is learned again each time.
struct DeviceTrust {
  dev_t device;
  bool exact;
  bool remote;
};

inline constexpr int kDevices = 16;

// "TID/fd/N/" and a name.
inline constexpr int kProcNameSize = 32 + 256;

struct Walk;

// A walker's own: only its thread touches it while the walk runs.
struct Walker {
  Walk* walk;         // the walk it takes part in
  int inotify_fd;     // made when the walker first takes work, or -1
  int last_watch;     // the highest watch descriptor the instance gave out
  int top_watch;      // the top's watch in the instance, or -1
  int armed;          // watches the walker made
  int batch;          // of them, not yet counted in the walk's total
  bool own_cwd;       // false: directories are named through /proc
  char tid[16];       // the walker's thread as /proc numbers it
  int current_level;  // level whose directory the names are relative to
  int device_count;
  DeviceTrust devices[kDevices];
  char proc_name[kProcNameSize];  // without own_cwd: current level's prefix
  int proc_prefix;                // its length
  Level levels[kMaxDepth + 1];
};

// Work goes into the queue only for a walker that waits for it.
inline constexpr int kQueueSize = kMaxInstances;

// How many walkers there are, and the watches made, counted in batches
// while walkers join: on a cache line of their own, away from the flags
// that every walker reads at each entry. Atomic, and read unlocked; started
// and limit are written under the walk's lock.
struct alignas(64) Ramp {
  std::atomic<int> armed{0};
  std::atomic<int> started{0};  // walkers there are, or were tried
  std::atomic<int> limit{1};    // the most walkers to take
};

// What a walker's thread is started with.
struct Start {
  Walk* walk;
  int index;
};

// One arming's walks: what the walkers share, on the stack of the thread
// that arms the watch, which joins every other before it returns. The queue
// holds levels armed and open, waiting to be read: what a walker hands to
// another. A level that was begun comes with the rest of its listing, and
// its descriptor reads on from there. The queue holds only what a waiting
// walker will take at once, so it stays short.
struct Walk {
  Ramp ramp;

  // Set before any walker's thread starts, and only read while they run.
  const Arming* arming = nullptr;
  std::uint32_t mask = 0;
  dev_t top_device = 0;
  ino_t top_inode = 0;
  int top_fd = -1;  // open until the walk is over

  // Each written by the one walker that claimed the index under lock,
  // before that thread starts; joined by the arming thread once no thread
  // is starting any more.
  Start starts[kMaxInstances] = {};
  pthread_t threads[kMaxInstances] = {};

  // Guarded by lock: the queue, busy, done, starting, walkers and running
  // (walkers[0] is the arming thread's, written while it walks alone);
  // changed is signalled when the queue, done or starting change.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  Level queue[kQueueSize] = {};
  int head = 0;
  int count = 0;
  int busy = 0;       // walkers holding work
  bool done = false;  // nothing is left to do, or the walk stops
  int starting = 0;   // threads being started
  Walker* walkers[kMaxInstances] = {};
  bool running[kMaxInstances] = {};  // a thread to join

  // Atomic, read unlocked at every entry; written under lock.
  std::atomic<int> waiting{0};  // walkers waiting for work
  std::atomic<bool> failed{false};
  std::atomic<bool> restart{false};  // out of descriptors: walk again alone

  // unshare is refused, so that the threads share one current directory:
  // once there are several walkers, it is /proc/PID/task, and each walker
  // names a directory as TID/fd/N/NAME there, with PID and TID as /proc
  // numbers them, which in a pid namespace need not be the process's own.
  // Written by the first walker alone, before the second's thread starts.
  bool shared_cwd = false;

  // The first walk's instances, while a second walk runs after it ran out
  // of descriptors: the second walk's one walker alone touches them.
  InotifySet earlier = {};
};

// handover.cpp: the hand-over of work between walkers.

// Stops every walker; what is left in the queue is closed by the walk. With
// restart, the walk is to run again with one walker rather than fail.
void Stop(Walk* walk, bool restart);

// When a walker waits for work, hands it the shallowest level of the
// walker's stack (of depth levels) that may still hold some; the levels
// above move down one.
void GiveAway(Walker* walker, int* depth);

// Waits for a directory to read, and makes it the walker's first level.
// holding says whether the walker had work until now. Returns false once
// the walk is over, or when the walker cannot have the instance it needs.
bool TakeWork(Walker* walker, bool holding);

// proc_names.cpp: how a walker names the directories it reads.

// The name by which the walker looks up the entry of its current level.
const char* EntryName(Walker* walker, const char* name);

// Makes the level the one names are relative to. Returns false, with errno
// set, when its directory cannot become the current one.
bool EnterLevel(Walker* walker, int index);

// Learns the walker's number in /proc, and checks that names through it
// lead where they should. Returns false when the walker cannot name
// directories through /proc.
bool LearnProcName(Walker* walker);

// Makes the process's task directory in /proc the threads' shared current
// directory, where the walker alone until now names directories too.
// Returns false when that cannot be.
bool ShareCurrentDirectory(Walker* walker);

// walkers.cpp: the walkers' threads, taken on as the tree proves big.

// Counts a watch the walker made; now and then, the walk's total decides
// whether another walker joins. Returns true when the walker names
// directories another way from now on.
bool CountWatch(Walker* walker);

// How many walkers the CPUs that the process may run on call for.
int WalkerCount();

// Starts a thread of a small stack: a walker's levels are not on it.
bool StartThread(pthread_t* thread, void* (*run)(void*), void* argument);

// walk.cpp: the walk itself.

// Whether the directory is the top.
bool IsTop(const Walk* walk, const struct stat& status);

// Walks while there is work, until the walk is over.
void TakePart(Walker* walker);
