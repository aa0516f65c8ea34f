#!/usr/bin/env python3
"""Benchmark of a watch on a remote tree: tolvane -s against fswatch's poll
monitor (fswatch -1 -r -m poll_monitor), on the same generated trees shown
through FUSE by bindfs, in one run. A change made in the backing directory,
not through the mount, reaches the mount as a file server's change does:
inotify never hears of it, so both tools can only see it by scanning.

  bench/remote.py [--program build/native/tolvane] [--rounds 3]
                  [--sizes 100,10000,100000] [--idle 30]

For each tree size and tool it reports:
- latency: the median time from one file created beside the mount, in the
  deepest directory, to the tool's exit (the change is made once the tool
  is armed and has taken its first look at the tree, after a random pause
  of up to 2 s, the same for both tools, so that it falls anywhere in
  their cycles of looking);
- cpu: the tool's share of one CPU while it waits with nothing changing,
  from utime+stime in /proc/PID/stat over --idle seconds;
- rss: its peak resident memory (VmHWM) at the end of that wait;
and each figure's ratio to fswatch's. Needs root or the fuse group, and
installs bindfs and fswatch if they are missing.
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
from subtree import bench_parser, install_peers, make_tree, vm_hwm  # noqa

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


def first_scan_over(pid):
    """tolvane blocks in poll with a time of its own once its first scan
    is over (within the scan it polls with none)."""
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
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


def start_ready(name, command, size):
    """Starts the tool and returns once it has taken its first look."""
    proc = start(command)
    try:
        if name == "tolvane":
            first_scan_over(proc.pid)
        else:
            fswatch_ready(proc.pid, size)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc


def latency(name, command, back_deepest, pause, size):
    proc = start_ready(name, command, size)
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


def idle(name, command, seconds, size):
    proc = start_ready(name, command, size)
    try:
        before = cpu_seconds(proc.pid)
        time.sleep(seconds)
        share = (cpu_seconds(proc.pid) - before) / seconds
        return share, vm_hwm(proc.pid)
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = bench_parser(3, "100,10000,100000")
    parser.add_argument("--idle", type=float, default=30.0)
    options = parser.parse_args()
    install_peers()

    print(f"# {os.uname().sysname} {os.uname().release}, "
          f"{os.cpu_count()} cores; bindfs; rounds: {options.rounds}; "
          f"idle: {options.idle:.0f} s")
    print(f"{'dirs':>7} {'tool':<9} {'latency s':>9} {'ratio':>6} "
          f"{'cpu %':>7} {'ratio':>6} {'rss KiB':>8} {'ratio':>6}")
    work = tempfile.mkdtemp(prefix="tolvane-remote-")
    try:
        for size in [int(s) for s in options.sizes.split(",")]:
            back = os.path.join(work, "back")
            mnt = os.path.join(work, "mnt")
            deepest = make_tree(back, size)
            os.mkdir(mnt)
            subprocess.run(["bindfs", back, mnt], check=True)
            try:
                tools = {
                    "fswatch": ["fswatch", "-1", "-r", "-m", "poll_monitor",
                                mnt],
                    "tolvane": [options.program, "-s", "-d", mnt],
                }
                figures = {}
                pauses = [random.Random(size * 100 + n).uniform(0, 2)
                          for n in range(options.rounds)]
                for name, command in tools.items():
                    waits = [latency(name, command, deepest, pause, size)
                             for pause in pauses]
                    share, rss = idle(name, command, options.idle, size)
                    figures[name] = (statistics.median(waits), share, rss)
                base = figures["fswatch"]
                for name, (wait, share, rss) in figures.items():
                    print(f"{size:>7} {name:<9} {wait:>9.2f} "
                          f"{wait / base[0]:>6.2f} {share * 100:>7.2f} "
                          f"{share / base[1] if base[1] else 0:>6.2f} "
                          f"{rss:>8} {rss / base[2]:>6.2f}", flush=True)
            finally:
                subprocess.run(["fusermount", "-u", mnt])
                shutil.rmtree(back)
                os.rmdir(mnt)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
