// Unit tests of the rule book: for each road's events, which end the wait
// under which filter. What they cannot show: that the kernel sends these
// bits for these changes, which the black-box tests show.

#include "rules.h"

#include <gtest/gtest.h>
#include <sys/fanotify.h>

#include <cstring>

#include "platform.h"

namespace {

constexpr std::uint32_t kFile = FILE_NOTIFY_CHANGE_FILE_NAME;
constexpr std::uint32_t kDir = FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr std::uint32_t kAttributes = FILE_NOTIFY_CHANGE_ATTRIBUTES;
constexpr std::uint32_t kSize = FILE_NOTIFY_CHANGE_SIZE;
constexpr std::uint32_t kWrite = FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr std::uint32_t kAll = kFile | kDir | kAttributes | kSize | kWrite;
// Expected under every filter, even 0. A full queue, an unmount and the end of a watch are missing
// here because the kernel reports those unasked, so no mask needs their bits.
constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF;
// Asking for file names or for directory names expects all four bits, since inotify has no
// separate ones for the two. Only IN_ISDIR in the event itself tells them apart, which is left to
// the judging of events.
constexpr std::uint32_t kNames =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The masks are compared for equality, so a bit asked for needlessly fails a row just as a missing
// one does.
TEST(InotifyMask, AsksForWhatTheFilterNamesAndAlwaysForTheEnd) {
  const struct {
    std::uint32_t filter;
    std::uint32_t mask;
  } cases[] = {
      {0, kSelf},
      {kFile, kSelf | kNames},
      {kDir, kSelf | kNames},
      {kAttributes, kSelf | IN_ATTRIB},
      // utimensat sets the last-write time with IN_ATTRIB.
      {kSize, kSelf | IN_MODIFY | IN_ATTRIB},
      {kWrite, kSelf | IN_MODIFY | IN_ATTRIB},
      {kAll, kSelf | kNames | IN_ATTRIB | IN_MODIFY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InotifyMask(c.filter), c.mask) << "filter " << c.filter;
  }
}

// The expected values are spelled with fanotify's names, which pins that the inotify bits carry
// over unchanged: IN_CREATE and FAN_CREATE are both 0x100. Without FAN_ONDIR, fanotify would leave
// out events whose subject is a directory, such as a subdirectory made.
TEST(MarkMask, AsksForTheChangesOfTheInotifyMaskOnDirectoriesToo) {
  EXPECT_EQ(MarkMask(kAll), FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM |
                                FAN_MOVED_TO | FAN_ATTRIB | FAN_MODIFY |
                                FAN_ONDIR);
  // The end of the top is its own inotify watch's, never the marks'.
  EXPECT_EQ(MarkMask(0), FAN_ONDIR);
  // FAN_ONDIR stays even when only file names are asked for; events about directories are then
  // sorted out by JudgeMarkBits.
  EXPECT_EQ(MarkMask(kFile), FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM |
                                 FAN_MOVED_TO | FAN_ONDIR);
}

// Watch descriptors as inotify hands them out, from 1 up. The tests pass kTopWatch as top_watch
// throughout, so an event carrying kOtherWatch is about some other watched directory.
constexpr int kTopWatch = 1;
constexpr int kOtherWatch = 2;

struct InotifyCase {
  const char* label;
  std::uint32_t filter;
  std::uint32_t mask;
  // The event's wd; -1 for a full queue, which belongs to no watch.
  int watch;
  // nullptr: an event about the watched directory. A name of eight or more
  // letters, read as an event's header, would have IN_Q_OVERFLOW.
  const char* name;
  bool ends;
};

// An event as the kernel writes it into a read's buffer, with its name.
struct EventBuffer {
  // Aligned so that the bytes can be read in place as an inotify_event. The 16 bytes after the
  // header hold a name of up to 15 letters and its null.
  alignas(inotify_event) char bytes[sizeof(inotify_event) + 16];
  ssize_t length;
};

// The kernel pads a name with nulls and counts the padding in len. Here a name always takes 16
// bytes: "f" gives len 16 and a length of 32, while no name gives len 0 and a length of 16, the
// header alone.
EventBuffer MakeEvent(std::uint32_t mask, int watch, const char* name) {
  EventBuffer buffer{};
  inotify_event event{};
  event.wd = watch;
  event.mask = mask;
  event.len = name == nullptr ? 0 : 16;
  std::memcpy(buffer.bytes, &event, sizeof event);
  if (name != nullptr) {
    // At most 15 bytes are copied into the zeroed buffer, so the last byte stays null however long
    // the name is.
    std::strncpy(buffer.bytes + sizeof event, name, 15);
  }
  buffer.length = static_cast<ssize_t>(sizeof event + event.len);
  return buffer;
}

TEST(InotifyEventEndsWait, JudgesEachKindOfEvent) {
  const InotifyCase cases[] = {
      {"a full queue", 0, IN_Q_OVERFLOW, -1, nullptr, true},
      {"the top deleted", kAll, IN_DELETE_SELF, kTopWatch, nullptr, true},
      {"the top renamed", kAll, IN_MOVE_SELF, kTopWatch, nullptr, true},
      {"the top unmounted", kAll, IN_UNMOUNT, kTopWatch, nullptr, true},
      {"a watch ended", kAll, IN_IGNORED, kOtherWatch, nullptr, true},
      {"the top's attributes", kAll, IN_ATTRIB, kTopWatch, nullptr, false},
      {"the top modified", kAll, IN_MODIFY, kTopWatch, nullptr, false},
      {"a mount point's attributes", kAll, IN_ATTRIB, kOtherWatch, nullptr,
       true},
      {"a mount point modified", kAll, IN_MODIFY, kOtherWatch, nullptr, true},
      {"a mount point opened", kAll, IN_OPEN, kOtherWatch, nullptr, false},
      {"a file made", kFile, IN_CREATE, kTopWatch, "f", true},
      {"a file made, dirs asked", kDir, IN_CREATE, kTopWatch, "aaaaaaaaaaaa",
       false},
      {"a file removed", kFile, IN_DELETE, kOtherWatch, "f", true},
      {"a file moved out", kFile, IN_MOVED_FROM, kTopWatch, "f", true},
      {"a file moved in", kFile, IN_MOVED_TO, kTopWatch, "f", true},
      {"a file moved in, dirs asked", kDir, IN_MOVED_TO, kTopWatch, "f", false},
      {"a dir made", kDir, IN_CREATE | IN_ISDIR, kTopWatch, "d", true},
      {"a dir made, files asked", kFile, IN_CREATE | IN_ISDIR, kTopWatch, "d",
       false},
      {"a dir removed", kDir, IN_DELETE | IN_ISDIR, kOtherWatch, "d", true},
      {"a dir moved out, files asked", kFile, IN_MOVED_FROM | IN_ISDIR,
       kTopWatch, "d", false},
      {"an entry's attributes", kAttributes, IN_ATTRIB, kTopWatch, "f", true},
      {"an entry written", kWrite, IN_MODIFY, kTopWatch, "f", true},
      {"a subdirectory's attributes", kAttributes, IN_ATTRIB | IN_ISDIR,
       kTopWatch, "d", true},
      {"an entry opened", kAll, IN_OPEN, kTopWatch, "f", false},
      {"an entry closed", kAll, IN_CLOSE_WRITE, kTopWatch, "f", false},
  };
  for (const InotifyCase& c : cases) {
    const EventBuffer buffer = MakeEvent(c.mask, c.watch, c.name);
    const inotify_event* event =
        reinterpret_cast<const inotify_event*>(buffer.bytes);
    // The event judged alone, then below as a read that holds nothing else; both must give the
    // same verdict.
    EXPECT_EQ(InotifyEventEndsWait(c.filter, event, kTopWatch), c.ends)
        << c.label;
    // This also checks the step past the name. If a reader moved on by the header only, the row
    // with twelve letters "a" would be read as a second event with mask 0x61616161, which contains
    // IN_Q_OVERFLOW (0x4000), and would end the wait where false is expected.
    EXPECT_EQ(
        InotifyEventsEndWait(c.filter, buffer.bytes, buffer.length, kTopWatch),
        c.ends)
        << c.label << ", in a read";
  }
}

TEST(InotifyEventsEndWait, JudgesEveryEventOfARead) {
  // An entry opened, the top's own attributes, then a file made: only the
  // last ends the wait, and it is found only past the others' names.
  alignas(inotify_event) char bytes[3 * sizeof(EventBuffer)] = {};
  const EventBuffer events[] = {
      MakeEvent(IN_OPEN, kTopWatch, "a"),
      MakeEvent(IN_ATTRIB, kTopWatch, nullptr),
      MakeEvent(IN_CREATE, kTopWatch, "b"),
  };
  // Starts at 0, so the first pass of the loop checks that an empty read ends no wait.
  ssize_t length = 0;
  for (const EventBuffer& event : events) {
    // Judged before the next event is added: the prefixes are 0, 32 and 48 bytes long, and none of
    // them holds a change asked for.
    EXPECT_FALSE(InotifyEventsEndWait(kAll, bytes, length, kTopWatch));
    // Packed without gaps, as in a real read. The lengths 32, 16 and 32 differ, so a fixed step
    // from event to event would miss the third.
    std::memcpy(bytes + length, event.bytes,
                static_cast<std::size_t>(event.length));
    length += event.length;
  }
  EXPECT_TRUE(InotifyEventsEndWait(kAll, bytes, length, kTopWatch));
  // The same 80 bytes end no wait when only directory names are asked for: the IN_CREATE lacks
  // IN_ISDIR, so it is about a file.
  EXPECT_FALSE(InotifyEventsEndWait(kDir, bytes, length, kTopWatch));
}

struct MarkCase {
  const char* label;
  std::uint32_t filter;
  std::uint64_t mask;
  bool itself;
  // What the place callback answers if it is called; it has no effect in rows where placed is
  // false.
  Place place;
  bool ends;
  bool placed;  // whether the place is asked for at all
};

// Each row checks the verdict and whether the place was asked for. An undecided place ends the
// wait, while a removed directory does not.
TEST(MarkEventEndsWait, JudgesTheBitsThenThePlace) {
  // FAN_ONDIR in an event's mask says that the entry made is a directory, as IN_ISDIR does for
  // inotify.
  const std::uint64_t kDirMade = FAN_CREATE | FAN_ONDIR;
  const MarkCase cases[] = {
      // Lost events are looked for by a scan, not taken for a change.
      {"a full queue", kAll, FAN_Q_OVERFLOW, true, kOutside, false, false},
      {"a file made inside", kFile, FAN_CREATE, false, kInside, true, true},
      {"a file made in the top", kFile, FAN_CREATE, false, kTop, true, true},
      {"a file made outside", kFile, FAN_CREATE, false, kOutside, false, true},
      {"a file made, dirs asked", kDir, FAN_CREATE, false, kInside, false,
       false},
      {"a dir made, files asked", kFile, kDirMade, false, kInside, false,
       false},
      {"a dir made inside", kDir, kDirMade, false, kInside, true, true},
      {"a dir removed, files asked", kFile, FAN_DELETE | FAN_ONDIR, false, kTop,
       false, false},
      {"a file moved in, dirs asked", kDir, FAN_MOVED_TO, false, kTop, false,
       false},
      {"in a removed directory", kAll, FAN_DELETE, false, kGone, false, true},
      {"in an undecided directory", kAll, FAN_DELETE, false, kUnknown, true,
       true},
      {"an entry's attributes", kAll, FAN_ATTRIB, false, kInside, true, true},
      {"an entry's attributes outside", kAll, FAN_ATTRIB, false, kOutside,
       false, true},
      {"an entry written in the top", kAll, FAN_MODIFY, false, kTop, true,
       true},
      {"the top's own attributes", kAll, FAN_ATTRIB | FAN_ONDIR, true, kTop,
       false, true},
      {"a mount root's own attributes", kAll, FAN_ATTRIB | FAN_ONDIR, true,
       kInside, true, true},
      {"an undecided directory's own", kAll, FAN_ATTRIB | FAN_ONDIR, true,
       kUnknown, true, true},
      {"a removed directory's own", kAll, FAN_ATTRIB | FAN_ONDIR, true, kGone,
       false, true},
  };
  for (const MarkCase& c : cases) {
    // Reset for each row and set by the callback, which captures it by reference, so it records
    // whether the call happened.
    bool placed = false;
    const bool ends = MarkEventEndsWait(c.filter, c.mask, c.itself, [&] {
      placed = true;
      return c.place;
    });
    EXPECT_EQ(ends, c.ends) << c.label;
    // The verdict alone would not show a needless lookup, as a row can be false either by its bits
    // or by its place.
    EXPECT_EQ(placed, c.placed) << c.label << ": placed";
  }
  // MarkEventEndsWait returns false both for lost events and for bits that pass, so the difference
  // is checked on JudgeMarkBits directly.
  EXPECT_EQ(JudgeMarkBits(kAll, FAN_Q_OVERFLOW, true), kBitsLost);
  // Loss takes precedence: FAN_CREATE alone would leave the verdict to the place, but together
  // with a full queue the answer is still kBitsLost.
  EXPECT_EQ(JudgeMarkBits(kAll, FAN_Q_OVERFLOW | FAN_CREATE, false), kBitsLost);
}

}  // namespace
