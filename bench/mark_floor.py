#!/usr/bin/env python3
"""What a fanotify mark on a whole file system costs a process that writes
on it, whoever holds the mark: the floor under what a wait on root's marks
can cost its neighbours, before any of the wait's own work.

  bench/mark_floor.py [--rounds 5] [--writes 200000]

Run as root (the mark needs it). Each round, in an order rotated from round
to round, `dd bs=1 count=--writes` writes one byte at a time into a file in
a directory of its own on the file system of this script's temporary
directory, while a process of this script holds one of these and reads
what it queues all the while:
- none: no mark;
- dirs: a mark of the file system that reports the directory and name of
  each event (FAN_REPORT_DFID_NAME), as the wait's marks do;
- dirs, ignored: the same, with an ignore mark on the writer's directory
  for its entries' events (FAN_EVENT_ON_CHILD), which the wait puts on a
  directory it has found outside the tree;
- files: a mark that reports the object of each event (FAN_REPORT_FID),
  which names a file by itself;
- files, ignored: the same, with an ignore mark on the written file.
It prints dd's CPU (user and system), medians and the spread (min-max),
and each row's ratio to none.
"""

import argparse
import ctypes
import os
import select
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import child_cpu  # noqa

FAN_CLASS_NOTIF = 0x0
FAN_CLOEXEC = 0x1
FAN_NONBLOCK = 0x2
FAN_REPORT_FID = 0x200
FAN_REPORT_DFID_NAME = 0xc00
FAN_MARK_ADD = 0x1
FAN_MARK_FILESYSTEM = 0x100
FAN_MARK_IGNORE_SURV = 0x400 | 0x40
FAN_MODIFY = 0x2
FAN_CLOSE_WRITE = 0x8
FAN_ATTRIB = 0x4
FAN_MOVE = 0xc0
FAN_CREATE = 0x100
FAN_DELETE = 0x200
FAN_DELETE_SELF = 0x400
FAN_MOVE_SELF = 0x800
FAN_EVENT_ON_CHILD = 0x8000000
FAN_ONDIR = 0x40000000
AT_FDCWD = -100

# What the wait's marks ask for; an ignore mark on a file can hold only
# the events a file has.
MASK = (FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_MOVE | FAN_CREATE |
        FAN_DELETE | FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR)
FILE_MASK = FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE

ROWS = {"none": None,
        "dirs": (FAN_REPORT_DFID_NAME, None),
        "dirs, ignored": (FAN_REPORT_DFID_NAME, "dir"),
        "files": (FAN_REPORT_FID, None),
        "files, ignored": (FAN_REPORT_FID, "file")}


def hold(report, ignore, top, directory, target):
    """In a child: marks top's file system, ignores what ignore says, says
    "ready" on standard output, and reads the events until killed."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint64, ctypes.c_int,
                                   ctypes.c_char_p]
    fd = libc.fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK |
                            report, os.O_RDONLY)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "fanotify_init")
    if libc.fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, MASK,
                          AT_FDCWD, top.encode()) != 0:
        raise OSError(ctypes.get_errno(), "fanotify_mark")
    if ignore == "dir":
        ignored = libc.fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV,
                                     MASK | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                     directory.encode())
    elif ignore == "file":
        ignored = libc.fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV,
                                     FILE_MASK, AT_FDCWD, target.encode())
    else:
        ignored = 0
    if ignored != 0:
        raise OSError(ctypes.get_errno(), "fanotify_mark (ignore)")
    print("ready", flush=True)
    while True:
        select.select([fd], [], [])
        try:
            while os.read(fd, 1 << 16):
                pass
        except BlockingIOError:
            pass


def one_row(row, work, writes):
    directory = tempfile.mkdtemp(prefix="writer-", dir=work)
    target = os.path.join(directory, "bytes")
    open(target, "w").close()
    holder = None
    try:
        if ROWS[row]:
            report, ignore = ROWS[row]
            holder = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--hold",
                 str(report), ignore or "", work, directory, target],
                stdout=subprocess.PIPE)
            if holder.stdout.readline().strip() != b"ready":
                raise RuntimeError(f"{row}: the mark was not taken")
        cpu, _ = child_cpu(["dd", "if=/dev/zero", f"of={target}", "bs=1",
                            f"count={writes}", "conv=notrunc"])
        return cpu
    finally:
        if holder:
            holder.kill()
            holder.wait()
        os.remove(target)
        os.rmdir(directory)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--hold":
        report, ignore, top, directory, target = sys.argv[2:7]
        hold(int(report), ignore or None, top, directory, target)
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--writes", type=int, default=200000)
    options = parser.parse_args()
    if os.geteuid() != 0:
        print("mark_floor.py: run as root, where a file system is marked",
              file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="tolvane-floor-")
    try:
        rows = list(ROWS)
        results = {row: [] for row in rows}
        for n in range(options.rounds):
            turn = n % len(rows)
            for row in rows[turn:] + rows[:turn]:
                results[row].append(one_row(row, work, options.writes))
    finally:
        os.rmdir(work)
    none = statistics.median(results["none"])
    print(f"# {os.uname().release}, {os.cpu_count()} cores; rounds: "
          f"{options.rounds}; dd bs=1 count={options.writes}; CPU s, "
          "medians (min-max) [ratio to none]")
    for row in rows:
        values = results[row]
        median = statistics.median(values)
        print(f"{row:<15} {median:.3f} ({min(values):.3f}-{max(values):.3f})"
              f" [{median / none:.2f}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
