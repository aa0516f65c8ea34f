#pragma once

// The events of an armed watch: its inotify instances and the marks'
// fanotify instance, polled as one, each event judged by the rule book
// (rules.h); and the end of the walk beside the marks, which changes what
// is polled (roads.h's CrossBridge). What it cannot: the scan, whose digests
// the wait compares itself, and the time limit, which the wait keeps.

#include <poll.h>

#include <cstdint>

#include "roads.h"

// What the wait listens to, and how far it has read.
struct Events {
  std::uint32_t filter;  // the kinds of change asked for
  Roads* roads;
  // The instances, then the marks', then the walk's beside them.
  struct pollfd ready[kMaxInstances + 2];
  int polled;                 // how many of ready there are
  int mark_slot;              // the marks' place in ready, or -1
  int bridge_slot;            // the walk's, or -1
  std::int64_t mark_resumes;  // no read of the marks before then
};

// Readies events to listen to the armed roads.
void ListenTo(Events* events, std::uint32_t filter, Roads* roads);

// Waits until an event comes, or wait ms after now have passed (-1: with
// no limit). Returns true when an event ends the wait, or an instance or
// the wait itself can no longer be read; false when the time is up, or a
// signal came first.
bool HearWithin(Events* events, std::int64_t now, std::int64_t wait);

// The same, without waiting.
bool HearNow(Events* events);
