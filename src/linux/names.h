#pragma once

// Names of directories: the absolute path of a directory held open, learned
// without moving anyone's current directory. The name is that of the
// moment it is learned; a rename later makes it stale, which its user
// tells by the device and inode it finds there.

#include <cstddef>

// Writes the absolute path of the directory open as fd into path (size
// bytes), as /proc gives it, or where there is no /proc by walking ".." up
// to the root and finding each directory in its parent's listing. Returns
// false when neither can name it (a removed directory, a parent that may
// not be read, a path longer than size).
bool DirectoryPath(int fd, char* path, std::size_t size);

// The second way alone, as where /proc is not there.
bool PathByClimbing(int fd, char* path, std::size_t size);
