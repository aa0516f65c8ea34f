#!/usr/bin/env python3
"""Benchmark of a watch on a remote tree: tolvane -s against fswatch's poll
monitor (fswatch -1 -r -m poll_monitor), on the same generated trees shown
through FUSE by bindfs, and served over SFTP by an sshd on 127.0.0.1 and
mounted with sshfs (its default options), in one run. A change made in the
backing directory, not through the mount, reaches the mount as a file
server's change does: inotify never hears of it, so both tools can only
see it by scanning.

  bench/remote.py [--program build/native/tolvane] [--rounds 3]
                  [--sizes 100,10000,100000] [--idle 30]
                  [--fs bindfs,sshfs]

For each tree size and tool it reports:
- latency: the median time from one file created beside the mount, in the
  deepest directory, to the tool's exit (the change is made once the tool
  is armed and has taken its first look at the tree, after a random pause
  of up to 2 s, the same for both tools, so that it falls anywhere in
  their cycles of looking);
- cpu: the tool's share of one CPU while it waits with nothing changing,
  from utime+stime in /proc/PID/stat over --idle seconds;
- daemons: the share of one CPU that the file system's own processes
  spent over the same wait (bindfs; or sshfs, ssh, and the sshd session
  that serves SFTP), which the tool's looking costs them;
- rss: its peak resident memory (VmHWM) at the end of that wait;
and each figure's ratio to fswatch's. Needs root or the fuse group, and
installs bindfs, sshfs and fswatch if they are missing. Fails, with status
1, when tolvane's own share passes 5% of a CPU: its rule for the pause
between scans promises less.
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (Sshfs, bench_parser, install_peers, make_tree,  # noqa
                      next_second, vm_hwm)

# tolvane's own share of a CPU may not pass this.
MOST_CPU = 0.05

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def settled(pid, seconds, longest):
    """Waits until the process has used no CPU for a while: armed, and its
    first look at the tree taken. A tool whose every look takes longer than
    its pause between looks never rests: it is given longest seconds."""
    deadline = time.monotonic() + longest
    last = cpu_seconds(pid)
    quiet_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = cpu_seconds(pid)
        if now != last:
            last, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since >= seconds:
            return


def first_scan_over(proc):
    """tolvane blocks in poll with a time of its own once its first scan
    is over (within the scan it polls with none)."""
    pid = proc.pid
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"tolvane ended, status {proc.returncode}, "
                               "before its first scan was over")
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
        if len(fields) > 3 and fields[0] in ("7", "271") and \
                fields[3] != "0x0":
            return
        time.sleep(0.01)
    raise RuntimeError("tolvane's first scan did not end")


def start(command):
    return subprocess.Popen(command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def fswatch_ready(pid, size):
    # fswatch takes its snapshot, then compares each second; on a large
    # tree each comparison takes longer than that.
    settled(pid, 2.0, 10 + size / 2000)


# sshfs shows a listing from its cache for 20 s and attributes for 1 s
# (its defaults, which the benchmark keeps): the last round's change and its
# removal would otherwise reach the next tool as a change.
CACHE_SECONDS = {"bindfs": 0, "sshfs": 21}


def start_ready(name, command, size, fs):
    """Starts the tool and returns once it has taken its first look."""
    time.sleep(CACHE_SECONDS[fs])
    # tolvane's first scan counts an entry changed in the second in which
    # it started (the clock tick, where times are finer) as a change: the
    # last round's change must fall before it.
    next_second()
    proc = start(command)
    try:
        if name == "tolvane":
            first_scan_over(proc)
        else:
            fswatch_ready(proc.pid, size)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc


def latency(name, command, back_deepest, pause, size, fs):
    proc = start_ready(name, command, size, fs)
    try:
        time.sleep(pause)
        changed = time.monotonic()
        with open(os.path.join(back_deepest, "new"), "w"):
            pass
        proc.wait(timeout=900)
        return time.monotonic() - changed
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if os.path.exists(os.path.join(back_deepest, "new")):
            os.remove(os.path.join(back_deepest, "new"))


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo += children.get(current, [])
    return found


def daemons_cpu(pids):
    total = 0.0
    for pid in pids:
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass
    return total


def idle(name, command, seconds, size, daemons, fs):
    proc = start_ready(name, command, size, fs)
    try:
        pids = daemons()
        before = cpu_seconds(proc.pid)
        before_daemons = daemons_cpu(pids)
        time.sleep(seconds)
        if proc.poll() is not None:
            raise RuntimeError(f"{name} ended while nothing changed, "
                               f"status {proc.returncode}")
        share = (cpu_seconds(proc.pid) - before) / seconds
        daemons_share = (daemons_cpu(pids) - before_daemons) / seconds
        return share, daemons_share, vm_hwm(proc.pid)
    finally:
        proc.kill()
        proc.wait()


def mounted_processes(mnt):
    """The FUSE daemon of the mount at mnt, with its children (sshfs's
    ssh)."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if mnt.encode() in words and os.path.basename(
                    words[0]).decode(errors="replace") in ("bindfs",
                                                           "sshfs"):
                return descendants(int(entry))
    return []


def main():
    parser = bench_parser(3, "100,10000,100000")
    parser.add_argument("--idle", type=float, default=30.0)
    parser.add_argument("--fs", default="bindfs,sshfs")
    options = parser.parse_args()
    install_peers()

    print(f"# {os.uname().sysname} {os.uname().release}, "
          f"{os.cpu_count()} cores; {options.fs}; rounds: {options.rounds}; "
          f"idle: {options.idle:.0f} s")
    print(f"{'dirs':>7} {'fs':<6} {'tool':<9} {'latency s':>9} {'ratio':>6} "
          f"{'cpu %':>7} {'ratio':>6} {'daemons %':>9} {'rss KiB':>8} "
          f"{'ratio':>6}")
    over = []
    work = tempfile.mkdtemp(prefix="tolvane-remote-")
    # The program as it was when the run began, whatever is built meanwhile.
    shutil.copy(options.program, os.path.join(work, "tolvane"))
    options.program = os.path.join(work, "tolvane")
    try:
        for size in [int(s) for s in options.sizes.split(",")]:
            back = os.path.join(work, "back")
            deepest = make_tree(back, size)
            try:
                for fs in options.fs.split(","):
                    over += run_fs(work, fs, back, deepest, size, options)
            finally:
                shutil.rmtree(back)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for line in over:
        print(f"FAIL: {line}")
    return 1 if over else 0


def run_fs(work, fs, back, deepest, size, options):
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    if fs == "sshfs":
        sshd = Sshfs(os.path.join(work, f"ssh{size}"), back, mnt)
        sshd.__enter__()
        daemons = lambda: (mounted_processes(mnt) +  # noqa: E731
                           descendants(sshd.sshd.pid))
    else:
        sshd = None
        subprocess.run(["bindfs", back, mnt], check=True)
        daemons = lambda: mounted_processes(mnt)  # noqa: E731
    over = []
    try:
        tools = {
            "fswatch": ["fswatch", "-1", "-r", "-m", "poll_monitor", mnt],
            "tolvane": [options.program, "-s", "-d", mnt],
        }
        figures = {}
        pauses = [random.Random(size * 100 + n).uniform(0, 2)
                  for n in range(options.rounds)]
        for name, command in tools.items():
            try:
                waits = [latency(name, command, deepest, pause, size, fs)
                         for pause in pauses]
                share, daemons_share, rss = idle(name, command, options.idle,
                                                 size, daemons, fs)
            except RuntimeError as e:
                print(f"{size:>7} {fs:<6} {name:<9} failed: {e}", flush=True)
                if name == "tolvane":
                    over.append(f"{size} directories on {fs}: {e}")
                continue
            figures[name] = (statistics.median(waits), share, daemons_share,
                             rss)
        base = figures.get("fswatch", (float("nan"),) * 4)
        for name, (wait, share, daemons_share, rss) in figures.items():
            print(f"{size:>7} {fs:<6} {name:<9} {wait:>9.2f} "
                  f"{wait / base[0]:>6.2f} {share * 100:>7.2f} "
                  f"{share / base[1] if base[1] else float('nan'):>6.2f} "
                  f"{daemons_share * 100:>9.2f} "
                  f"{rss:>8} {rss / base[3]:>6.2f}", flush=True)
        if "tolvane" in figures and figures["tolvane"][1] > MOST_CPU:
            over.append(f"{size} directories on {fs}: tolvane used "
                        f"{figures['tolvane'][1] * 100:.2f}% of a CPU, "
                        f"more than {MOST_CPU * 100:.0f}%")
    finally:
        if sshd is not None:
            sshd.__exit__()
        else:
            subprocess.run(["fusermount", "-u", mnt])
        os.rmdir(mnt)
    return over


if __name__ == "__main__":
    sys.exit(main())
