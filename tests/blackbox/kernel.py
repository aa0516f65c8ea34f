"""What the kernel shows of a process: the watches and marks of its inotify
and fanotify instances (from /proc/PID/fdinfo), and the system call it is
blocked in (from /proc/PID/syscall). The one reader of them for the suite
and for the scripts it runs in namespaces of their own; it imports nothing
of the suite. It cannot see what a process does not yet hold: a caller
waits for what it needs to show."""

import functools
import os
import select
import threading
import time

INOTIFY = "anon_inode:inotify"
FANOTIFY = "anon_inode:[fanotify]"


def instances(pid):
    """The process's inotify and fanotify instances, as (kind, entries):
    kind is INOTIFY or FANOTIFY, entries one dict of fields for each watch
    or mark line of its fdinfo ("fanotify" lines with the instance's own
    flags have no "ino" or "mflags"). An instance closed meanwhile, or a
    process gone, gives nothing."""
    try:
        fds = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return []
    found = []
    for fd in fds:
        try:
            kind = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}", errors="replace") as f:
                text = f.read()
        except OSError:
            continue  # closed meanwhile
        if kind not in (INOTIFY, FANOTIFY):
            continue
        entries = []
        for line in text.splitlines():
            if line.startswith(("inotify wd:", "fanotify ")):
                entries.append(dict(field.split(":", 1)
                                    for field in line.split()[1:]
                                    if ":" in field))
        found.append((kind, entries))
    return found


def device(fields):
    """The device number of an entry: the kernel's, major above bit 20."""
    sdev = int(fields["sdev"], 16)
    return os.makedev(sdev >> 20, sdev & 0xFFFFF)


def watches(pid):
    """(inodes with an inotify watch or a fanotify inode mark, devices with
    a fanotify file-system mark) of the process."""
    inodes = set()
    devices = set()
    for _, entries in instances(pid):
        for fields in entries:
            if "ino" in fields:
                # An ignore mark (nothing asked for, only passed over)
                # watches nothing.
                if fields.get("mask", "1") != "0":
                    inodes.add(int(fields["ino"], 16))
            elif "sdev" in fields and "mflags" in fields:
                devices.add(device(fields))
    return inodes, devices


def inotify_watches(pid):
    """For each inotify instance of the process, the (device, inode) of
    each of its watches."""
    return [[(device(fields), int(fields["ino"], 16)) for fields in entries]
            for kind, entries in instances(pid) if kind == INOTIFY]


def watched_directories(pid):
    """The (device, inode) of every inotify watch of the process."""
    return {watch for each in inotify_watches(pid) for watch in each}


def instances_watching(pid):
    """For each inotify instance of the process, how many watches it
    holds."""
    return [len(each) for each in inotify_watches(pid)]


def watch_count(pid):
    """How many inotify watches the process holds in all."""
    return sum(instances_watching(pid))


def syscall(pid, task=None):
    """The fields of /proc/PID[/task/TASK]/syscall: the call's number and
    its arguments, ["running"] while it runs, [] once it is gone."""
    path = f"/proc/{pid}/task/{task}/syscall" if task else \
        f"/proc/{pid}/syscall"
    try:
        with open(path) as f:
            return f.read().split()
    except OSError:
        return []


@functools.cache
def poll_number():
    """The number of the system call that the C library's poll() makes on
    this machine (poll, or ppoll where there is no poll): learnt from a
    thread of this process blocked in poll() with a time it alone uses."""
    ready, wake = os.pipe()
    poller = select.poll()
    poller.register(ready, select.POLLIN)
    tid = []

    def block():
        tid.append(threading.get_native_id())
        poller.poll(86_399_000)

    thread = threading.Thread(target=block, daemon=True)
    thread.start()
    deadline = time.monotonic() + 20
    try:
        while time.monotonic() < deadline:
            fields = syscall(os.getpid(), tid[0]) if tid else []
            # One descriptor: the second argument, for poll as for ppoll.
            if len(fields) > 3 and fields[0] != "running" and \
                    fields[2] == "0x1":
                return int(fields[0])
            thread.join(0.001)
        raise OSError("no thread of this process was seen blocked in poll "
                      "in /proc/self/task/*/syscall")
    finally:
        os.write(wake, b"x")
        thread.join()
        os.close(ready)
        os.close(wake)


def blocked_in_timed_poll(pid):
    """Whether the process blocks in poll() with a time of its own (not
    none, and not zero)."""
    fields = syscall(pid)
    return len(fields) > 3 and fields[0] != "running" and \
        int(fields[0]) == poll_number() and fields[3] != "0x0"
