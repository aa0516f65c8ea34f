#pragma once

// What the watch knows of kinds of file system, from statfs's f_type: one
// table (filesystems.cpp), asked by the walk, the scan and the marks. A
// kind it does not know is trusted for nothing: its directories are read to
// the end, and it is not scanned.

// What a kind of file system is to the watch.
struct FileSystemKind {
  // Changes to it may be made where inotify does not hear of them (network
  // and FUSE file systems): it is scanned too.
  bool remote;
  // A directory's link count is exactly 2 plus its subdirectories.
  bool exact_link_count;
  // Its inode numbers stay with their files (not FUSE's node numbers).
  bool stable_inodes;
  // /proc, whose directories of an exited task fail as they please.
  bool proc;
};

// The kind of file system of f_type, as statfs gives it.
FileSystemKind KindOfFileSystem(long type);

// Whether the file system that holds the directory open as fd is remote.
bool IsRemoteFileSystem(int fd);
