// The rule book of the Linux watch (rules.h). The inotify watches and the
// fanotify marks hear of the same changes with the same bits, and are judged
// by the same three rules:
// - A change of a name counts only for the kind asked for: a file's name
//   with FILE_NOTIFY_CHANGE_FILE_NAME, a directory's with
//   FILE_NOTIFY_CHANGE_DIR_NAME.
// - A change of the top's own attributes does not count, as on Windows. Any
//   other directory's does: below the top, the parent's watch usually
//   reports the same change with a name, but not for a mount point, whose
//   change reaches only its own watch. The scan asks the same of each of
//   its roots (OwnAttributesCount).
// - A lost event (a full queue) may have been a change, and so is one.
// inotify adds the end of a watched directory and of its watch (deletion,
// renaming, unmounting): a watch that can no longer fire must not hold the
// process forever.

#include "rules.h"

#include <sys/fanotify.h>

#include "platform.h"

namespace {

constexpr std::uint32_t kNameBits =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

constexpr std::uint32_t kEndBits =
    IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

static_assert(FAN_CREATE == IN_CREATE && FAN_DELETE == IN_DELETE &&
              FAN_MOVED_FROM == IN_MOVED_FROM && FAN_MOVED_TO == IN_MOVED_TO &&
              FAN_ATTRIB == IN_ATTRIB && FAN_MODIFY == IN_MODIFY);

// Whether the kind of name changed, a directory's or a file's, is asked for.
bool NameKindAsked(std::uint32_t filter, bool directory) {
  const std::uint32_t kind =
      directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
  return (filter & kind) != 0;
}

}  // namespace

bool OwnAttributesCount(bool top) { return !top; }

std::uint32_t InotifyMask(std::uint32_t filter) {
  std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF;
  if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) {
    mask |= kNameBits;
  }
  if (filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) mask |= IN_ATTRIB;
  if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) {
    mask |= IN_MODIFY | IN_ATTRIB;
  }
  return mask;
}

bool InotifyEventEndsWait(std::uint32_t filter, const inotify_event* event,
                          int top_watch) {
  const std::uint32_t mask = event->mask;
  if (mask & kEndBits) return true;
  // An event without a name is about the watched directory itself.
  if (event->len == 0) {
    return OwnAttributesCount(event->wd == top_watch) &&
           (mask & (IN_ATTRIB | IN_MODIFY)) != 0;
  }
  if (mask & kNameBits) return NameKindAsked(filter, (mask & IN_ISDIR) != 0);
  return (mask & (IN_ATTRIB | IN_MODIFY)) != 0;
}

bool InotifyEventsEndWait(std::uint32_t filter, const char* events,
                          ssize_t bytes, int top_watch) {
  for (ssize_t offset = 0; offset < bytes;) {
    const inotify_event* event =
        reinterpret_cast<const inotify_event*>(events + offset);
    if (InotifyEventEndsWait(filter, event, top_watch)) return true;
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  return false;
}

std::uint32_t MarkMask(std::uint32_t filter) {
  constexpr std::uint32_t kChangeBits = kNameBits | IN_ATTRIB | IN_MODIFY;
  return (InotifyMask(filter) & kChangeBits) | FAN_ONDIR;
}

MarkBits JudgeMarkBits(std::uint32_t filter, std::uint64_t mask, bool itself) {
  if (mask & FAN_Q_OVERFLOW) return kBitsLost;
  if (!itself && (mask & kNameBits) &&
      !NameKindAsked(filter, (mask & FAN_ONDIR) != 0)) {
    return kBitsPass;
  }
  return kBitsPlace;
}

bool PlacedMarkEventEndsWait(Place place, bool itself) {
  switch (place) {
    case kGone:     // its removal is an event of its own, still to be read
    case kOutside:  // a change elsewhere on the file system
      return false;
    case kTop:
    case kInside:  // its entries count, and its own attributes where they do
      return !itself || OwnAttributesCount(place == kTop);
    case kNone:
    case kUnknown:  // what cannot be decided may be a change
      break;
  }
  return true;
}
