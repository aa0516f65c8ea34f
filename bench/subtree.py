#!/usr/bin/env python3
"""Benchmark of a subtree watch: tolvane -s against inotifywait -r and
fswatch -1 -r on the same generated trees, in one run.

  bench/subtree.py [--program build/native/tolvane] [--rounds 5]
                   [--sizes 1000,10000,100000]

For each tree size and tool, in several rounds, it reports the medians of:
- armed: from the start of the process to the moment its inotify watches
  cover the whole tree (every thread blocked, and /proc/PID/fdinfo lists one
  watch for each directory);
- rss: peak resident memory up to the change (VmHWM of /proc/PID/status,
  read just before it; the walk is over by then, and the kernel's maxrss
  of a child would count the forked benchmark's own pages);
- exit: from one file created in the deepest directory to the exit;
and each figure's ratio to inotifywait's.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Syscalls in which a tool sits waiting for events (x86-64 numbers): read,
# select, poll, ppoll, pselect6, epoll_wait, epoll_pwait, futex, nanosleep,
# clock_nanosleep.
WAITING = {0, 23, 7, 271, 270, 232, 281, 202, 35, 230}


def make_tree(root, count, fanout=10):
    """count directories below root, breadth first, fanout per parent.
    Each directory also holds one file. Returns the deepest directory."""
    os.mkdir(root)
    queue = [root]
    made = 0
    deepest = root
    head = 0
    while made < count:
        parent = queue[head]
        head += 1
        for i in range(fanout):
            if made == count:
                break
            path = os.path.join(parent, f"d{i}")
            os.mkdir(path)
            with open(os.path.join(path, "f"), "w"):
                pass
            queue.append(path)
            deepest = path
            made += 1
    return deepest


def all_threads_waiting(pid):
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
        for task in tasks:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
            if not fields or fields[0] == "running":
                return False
            if int(fields[0]) not in WAITING:
                return False
        return True
    except (OSError, ValueError):
        return False


def watch_count(pid):
    total = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fdinfo"):
            with open(f"/proc/{pid}/fdinfo/{fd}", "rb") as f:
                total += f.read().count(b"inotify wd:")
    except OSError:
        pass
    return total


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def measure(command, directories, deepest):
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    armed = None
    deadline = start + 120
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{command[0]} ended before it was armed")
        if all_threads_waiting(proc.pid):
            now = time.monotonic()
            if watch_count(proc.pid) >= directories:
                armed = now - start
                break
        time.sleep(0.001)
    if armed is None:
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{command[0]} was not armed in time")
    rss = vm_hwm(proc.pid)
    changed = time.monotonic()
    with open(os.path.join(deepest, "new"), "w"):
        pass
    proc.wait()
    exited = time.monotonic() - changed
    os.remove(os.path.join(deepest, "new"))
    return armed, rss, exited


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--program", default=os.path.join(
        here, "..", "build", "native", "tolvane"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="1000,10000,100000")
    options = parser.parse_args()

    # The peers come from Debian, through the same helper as the build's
    # own packages (as root or through sudo).
    subprocess.run([os.path.join(here, "..", "scripts", "install-deps"),
                    "bench"], check=True)

    print(f"# {os.uname().sysname} {os.uname().release}, "
          f"{os.cpu_count()} cores; rounds: {options.rounds}; medians")
    print(f"{'dirs':>7} {'tool':<12} {'armed s':>8} {'ratio':>6} "
          f"{'rss KiB':>8} {'ratio':>6} {'exit ms':>8} {'ratio':>6}")
    work = tempfile.mkdtemp(prefix="tolvane-bench-")
    try:
        for size in [int(s) for s in options.sizes.split(",")]:
            root = os.path.join(work, f"tree{size}")
            deepest = make_tree(root, size)
            directories = size + 1
            tools = {
                "inotifywait": ["inotifywait", "-r", "-qq", "-e",
                                "modify,attrib,move,create,delete", root],
                "fswatch": ["fswatch", "-1", "-r", root],
                "tolvane": [options.program, "-s", "-d", root],
            }
            results = {name: [] for name in tools}
            for _ in range(options.rounds):
                for name, command in tools.items():
                    results[name].append(measure(command, directories,
                                                 deepest))
            base = [statistics.median(r[i] for r in results["inotifywait"])
                    for i in range(3)]
            for name in tools:
                m = [statistics.median(r[i] for r in results[name])
                     for i in range(3)]
                print(f"{size:>7} {name:<12} {m[0]:>8.3f} "
                      f"{m[0] / base[0]:>6.2f} {m[1]:>8.0f} "
                      f"{m[1] / base[1]:>6.2f} {m[2] * 1000:>8.1f} "
                      f"{m[2] / base[2]:>6.2f}", flush=True)
            shutil.rmtree(root)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
