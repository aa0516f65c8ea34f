#!/usr/bin/env python3
"""Back-to-back waits under a watch limit: RUNS runs of tolvane -s on TREE,
one right after another, in a user and pid namespace of their own whose
limits are max_inotify_watches at FACTOR times the tree's directories and
max_inotify_instances at 128 (the host's own limits are left alone). Each
run starts as soon as the last has exited, while the last one's child may
still free its watches, which count until it has; each is ended by a file
created in the tree once its watch covers the whole tree, and has -t 20000
as its bound. Prints each run's status, time to armed and time to its
exit, and how many succeeded.

  bench/back_to_back.py TREE [--program build/native/tolvane] [--runs 20]
                        [--factor 1.2] [--busy-cpu N]

--busy-cpu N pins the runs (and so their children) to CPU N, and keeps a
busy loop on that CPU for the whole benchmark, at the runs' own priority:
a closing child at idle priority there would get next to none of it.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchlib import watch_count  # noqa


def one_run(command, directories, top):
    """Runs command until its watch covers the directories, then ends it
    with a change. Returns (status, armed s or None, exit s, its errors)."""
    start = time.monotonic()
    proc = subprocess.Popen(command, stderr=subprocess.PIPE)
    armed = None
    while proc.poll() is None and time.monotonic() < start + 60:
        if watch_count(proc.pid) >= directories:
            armed = time.monotonic() - start
            break
        time.sleep(0.001)
    change = os.path.join(top, "new")
    if armed is not None:
        with open(change, "w"):
            pass
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    done = time.monotonic() - start
    if armed is not None:
        os.remove(change)
    return proc.returncode, armed, done, proc.stderr.read().decode().strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tree")
    parser.add_argument("--program", default=os.path.join(
        HERE, "..", "build", "native", "tolvane"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--factor", type=float, default=1.2)
    parser.add_argument("--busy-cpu", type=int)
    parser.add_argument("--inside", action="store_true",
                        help=argparse.SUPPRESS)
    options = parser.parse_args()
    if not options.inside:
        command = ["unshare", "-Urpf", "--mount-proc", sys.executable,
                   os.path.abspath(__file__), "--inside"] + sys.argv[1:]
        os.execvp(command[0], command)
    # PID 1 here: caught, SIGCHLD tells tolvane that its child is reaped.
    signal.signal(signal.SIGCHLD, lambda number, frame: None)
    directories = sum(1 for _ in os.walk(options.tree))
    limit = int(directories * options.factor)
    for name, value in (("max_inotify_watches", limit),
                        ("max_inotify_instances", 128)):
        with open(f"/proc/sys/user/{name}", "w") as f:
            f.write(str(value))
    command = [options.program, "-s", "-d", options.tree, "-t", "20000"]
    busy = None
    if options.busy_cpu is not None:
        command = ["taskset", "-c", str(options.busy_cpu)] + command
        busy = subprocess.Popen(["taskset", "-c", str(options.busy_cpu),
                                 "sh", "-c", "while :; do :; done"])
    print(f"# {directories} directories; max_inotify_watches {limit}, "
          f"max_inotify_instances 128; busy loop on CPU "
          f"{options.busy_cpu}" if busy else "; no busy loop")
    done_times = []
    succeeded = 0
    try:
        for index in range(options.runs):
            status, armed, done, said = one_run(command, directories,
                                                options.tree)
            succeeded += status == 0 and armed is not None
            done_times.append(done)
            armed_text = f"{armed:.3f} s" if armed is not None else "never"
            print(f"run {index + 1}: status {status}, armed {armed_text}, "
                  f"done {done:.3f} s {said}", flush=True)
    finally:
        if busy:
            busy.kill()
            busy.wait()
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break
    print(f"{succeeded} of {options.runs} succeeded; done in "
          f"{statistics.median(done_times):.3f} s "
          f"({min(done_times):.3f}-{max(done_times):.3f})")


if __name__ == "__main__":
    sys.exit(main())
