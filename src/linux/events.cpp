// The events of an armed watch (events.h). The instances are polled
// together. While events of the marks come from outside the tree, they are
// read in batches, kMarkPause apart: each read then costs its wake-up once
// for many; a backlog (a batch that ran out of its time) is judged on at
// once, the other instances polled between batches. An instance that can no
// longer be read must not hold the wait, and ends it.

#include "events.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>

#include "clock.h"
#include "mark.h"
#include "rules.h"

namespace {

constexpr std::int64_t kMarkPause = 2;

// How long one asking without waiting may judge a backlog of the marks.
constexpr std::int64_t kNowMs = 8;

bool HasMarks(const Events* events) { return events->mark_slot >= 0; }

// What is polled: the instances, the marks until they are taken away and
// their queue is read, and the walk beside them while it runs. A marks'
// pause goes on.
void Listen(Events* events) {
  const Roads* roads = events->roads;
  const InotifySet& set = roads->set;
  for (int i = 0; i < set.count; ++i)
    events->ready[i] = {set.fds[i], POLLIN, 0};
  events->polled = set.count;
  events->mark_slot = -1;
  events->bridge_slot = -1;
  const int mark_fd = MarkDescriptor(roads->marks);
  if (mark_fd >= 0 && !MarksDrained(roads->marks)) {
    events->mark_slot = events->polled;
    const bool paused = events->mark_resumes > MonotonicMilliseconds();
    events->ready[events->polled++] = {paused ? -1 : mark_fd, POLLIN, 0};
  }
  const int bridge_fd = BridgeDescriptor(&roads->bridge);
  if (bridge_fd >= 0) {
    events->bridge_slot = events->polled;
    events->ready[events->polled++] = {bridge_fd, POLLIN, 0};
  }
}

// Reads and judges what the marks have ready. Returns true when an event
// ends the wait.
bool ReadMarks(Events* events, struct pollfd* ready) {
  MarkState* marks = events->roads->marks;
  if (ReadMarkEvents(marks)) return true;
  if (MarksDrained(marks)) {
    Listen(events);
  } else if (!MarkEventsPending(marks)) {
    // A backlog is judged on at once, the other instances polled between
    // batches; else the next read waits for more to come.
    ready->fd = -1;
    events->mark_resumes = MonotonicMilliseconds() + kMarkPause;
  }
  return false;
}

// Reads what the instances have ready, without waiting. Returns true when
// an event ends the wait, or an instance can no longer be read.
bool ReadReady(Events* events) {
  alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
  const InotifySet& set = events->roads->set;
  for (int i = 0; i < events->polled; ++i) {
    struct pollfd* ready = &events->ready[i];
    if (ready->revents == 0) continue;
    if (ready->revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    // Either changes what is polled: the rest is polled again.
    if (i == events->bridge_slot) {
      if (CrossBridge(events->roads)) return true;
      Listen(events);
      return false;
    }
    if (i == events->mark_slot) {
      if (ReadMarks(events, ready)) return true;
      if (!HasMarks(events)) return false;
      continue;
    }
    const ssize_t bytes = read(ready->fd, buffer, sizeof buffer);
    if (bytes < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    if (InotifyEventsEndWait(events->filter, buffer, bytes,
                             set.top_watches[i])) {
      return true;
    }
  }
  return false;
}

// Whether the marks are polled again, their pause over at now (also in a
// scan's course); and whether events read from them are still to be
// judged.
bool MarksDue(Events* events, std::int64_t now) {
  if (!HasMarks(events)) return false;
  struct pollfd* marks = &events->ready[events->mark_slot];
  if (marks->fd < 0 && now >= events->mark_resumes) {
    marks->fd = MarkDescriptor(events->roads->marks);
  }
  return marks->fd >= 0 && MarkEventsPending(events->roads->marks);
}

// Polls the instances for up to wait_ms and reads what they have, the
// marks also when due. Returns true when an event ends the wait; false
// also when poll fails (count is then negative, errno tells why).
bool PollReady(Events* events, int wait_ms, bool due, int* count) {
  *count = poll(events->ready, events->polled, wait_ms);
  if (*count < 0) return false;
  if (due) events->ready[events->mark_slot].revents |= POLLIN;
  return (*count > 0 || due) && ReadReady(events);
}

}  // namespace

void ListenTo(Events* events, std::uint32_t filter, Roads* roads) {
  events->filter = filter;
  events->roads = roads;
  events->mark_resumes = 0;
  Listen(events);
}

bool HearWithin(Events* events, std::int64_t now, std::int64_t wait) {
  // Events of the marks read and not judged yet are due at once.
  const bool due = MarksDue(events, now);
  if (HasMarks(events) && events->ready[events->mark_slot].fd < 0 &&
      (wait < 0 || events->mark_resumes - now < wait)) {
    wait = events->mark_resumes - now;
  }
  // poll takes a signed int: a longer limit is waited for in pieces.
  const int wait_ms = wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
  int count = 0;
  if (PollReady(events, due ? 0 : wait_ms, due, &count)) return true;
  return count < 0 && errno != EINTR;
}

bool HearNow(Events* events) {
  // Asked now and then in a scan's course: a backlog of the marks is judged
  // on for up to kNowMs, else the scan would leave it a batch per asking.
  const std::int64_t start = MonotonicMilliseconds();
  std::int64_t now = start;
  bool due = false;
  do {
    int count = 0;
    due = MarksDue(events, now);
    if (PollReady(events, 0, due, &count)) return true;
    now = MonotonicMilliseconds();
  } while (due && MarkEventsPending(events->roads->marks) &&
           now - start < kNowMs);
  return false;
}
