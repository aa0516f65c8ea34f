#pragma once

// The closer files: by a shared lock on one, a closing child says that it
// still holds watches and instances that count against its user's limits;
// a run that meets a limit asks which of them count against its own
// (closer_files.cpp).

#include <sys/types.h>

// Room for the name of a closer file.
inline constexpr int kCloserFileSize = 64;

// Writes the name of the closer file of this process's effective user in
// this user namespace.
void CloserFile(char* path);

// The closer file open, this user's, with a shared lock on it, or -1.
int LockAsCloser(const char* path);

// Removes the closer file open as fd where no closer holds it any more.
void RemoveIfLast(int fd, const char* path);

// The process that holds a lock on the closer file, as this pid namespace
// numbers it; 0 where one holds it from another pid namespace, -1 where
// none does. A file of this user's that no closer holds is removed.
pid_t LockHolder(const char* path);

// A closer whose watches or instances count against the limit that error
// says this process met (ENOSPC: watches; else instances), with the name
// of its file in path, or -1 where none does.
pid_t CloserUnder(int error, char* path);
