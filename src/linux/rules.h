#pragma once

// The rule book of the Linux watch: which event ends a wait, for every road
// that hears of changes (the inotify watches of the walk, the fanotify marks,
// the masks that both ask the kernel for, and which roots of the scan count
// their own attributes). Each rule is given the kinds
// of change asked for, the filter (an OR of platform.h's FILE_NOTIFY_CHANGE_*
// bits), and keeps nothing. What it cannot decide alone: where a mark's
// directory lies, which its caller learns from the file system (mark.cpp),
// and whether a scan's digest differs, which the wait compares (watch.cpp).

#include <sys/inotify.h>
#include <sys/types.h>

#include <cstdint>

// Whether a change of a directory's own attributes counts: not the top's,
// as on Windows; any other's, on every road (for the scan, a root's).
bool OwnAttributesCount(bool top);

// What one directory's inotify watch asks the kernel for. Deletion and
// renaming of the directory itself, its unmounting and the end of the watch
// come with every watch.
std::uint32_t InotifyMask(std::uint32_t filter);

// Whether one inotify event, read from an instance whose watch of the top is
// top_watch (or -1), is a change asked for. A full queue, and the end of a
// watched directory or of its watch, always are; the top's own attributes
// never are.
bool InotifyEventEndsWait(std::uint32_t filter, const inotify_event* event,
                          int top_watch);

// The same for every event of one read of an instance, bytes long.
bool InotifyEventsEndWait(std::uint32_t filter, const char* events,
                          ssize_t bytes, int top_watch);

// What a fanotify mark on a file system asks for: the changes of the inotify
// mask, whose fanotify bits have the same values, on directories too.
std::uint32_t MarkMask(std::uint32_t filter);

// Where the directory that a mark's event names lies.
enum Place : std::uint8_t {
  kNone = 0,     // not known yet
  kOutside = 1,  // not in the tree
  kTop = 2,      // the top itself
  kInside = 3,   // below the top, or a mount root below it
  kGone = 4,     // it is removed: its removal is an event of its own
  kUnknown = 5,  // could not be decided
};

// What the bits of a mark's event decide on their own.
enum MarkBits {
  kBitsEnd,    // the wait ends wherever the directory lies
  kBitsPass,   // no change asked for, wherever it lies
  kBitsPlace,  // it ends the wait or not by where its directory lies
  // Events were lost, and may have been changes: the marked tree is
  // scanned for what changed since the watch was armed, which is the
  // verdict (the wait's; watch.cpp). A full queue ends no wait alone, as
  // the traffic of others fills it.
  kBitsLost,
};

// The bits of a mark's event mask, about the directory itself (named ".")
// or about an entry of it.
MarkBits JudgeMarkBits(std::uint32_t filter, std::uint64_t mask, bool itself);

// Whether a mark's event whose bits leave it to the place ends the wait.
bool PlacedMarkEventEndsWait(Place place, bool itself);

// Whether one event of the marks ends the wait. place() tells where its
// directory lies, and is asked only when the bits leave it open, as it may
// cost system calls.
template <typename PlaceOf>
bool MarkEventEndsWait(std::uint32_t filter, std::uint64_t mask, bool itself,
                       PlaceOf place) {
  const MarkBits bits = JudgeMarkBits(filter, mask, itself);
  // Lost events are the caller's to tell from JudgeMarkBits.
  if (bits != kBitsPlace) return bits == kBitsEnd;
  return PlacedMarkEventEndsWait(place(), itself);
}
