#pragma once

// The subtree watch as root: one fanotify mark on the process root's file
// system, whatever the size of the tree, instead of one inotify watch on
// each directory, where it can tell what lies in the tree. Each event names a
// directory by its file handle (and an entry by name), and is a change when
// that directory lies in the tree.

#include <cstdint>

#include "walk.h"

// The marks of one watch (mark.cpp's).
struct MarkState;

// Arms the subtree watch of the directory open as top_fd, for the kinds of
// change in the filter (judged by rules.h), where the process may have marks
// and the file systems give file handles. set then holds the inotify
// instances that go with the marks: the top's own watch (its deletion,
// renaming, unmounting) and those of the mounts below it that are walked
// (whose walks judge their closed instances' events, as ArmWatch does,
// into set->changed). Returns the marks, or nullptr, with nothing held,
// where the mark cannot be taken: the caller then walks the tree.
MarkState* ArmMarks(int top_fd, const Arming& arming, InotifySet* set);

// The fanotify instance of the marks, or -1 when there are none (marks is
// nullptr).
int MarkDescriptor(const MarkState* marks);

// Reads and judges the events the instance has ready, without waiting,
// for about 2 ms at most: what is read and not judged by then is judged
// first on the next call. Returns true when one of them ends the wait, or
// the instance can no longer be read.
bool ReadMarkEvents(MarkState* marks);

// Whether events read by the last call are still to be judged, the buffer
// it read was full, or the marks are taken away and their queue is not yet
// read to its end: the next call is then due whether or not the instance
// polls ready.
bool MarkEventsPending(const MarkState* marks);

// Takes the marks away, where there are some: nothing more is queued, and
// what is queued is still read.
void Unmark(MarkState* marks);

// Whether the marks are taken away and their queue is read to its end, or
// there are none: the instance need not be polled any more.
bool MarksDrained(const MarkState* marks);

// Whether the queue overflowed, so that events were lost (rules.h's
// kBitsLost), since the last ForgetLostEvents.
bool EventsLost(const MarkState* marks);

// Forgets that events were lost, as the scan for them begins: a loss
// during the scan is then another to scan for.
void ForgetLostEvents(MarkState* marks);

// Releases the marks, where there are some.
void CloseMarks(MarkState* marks);
