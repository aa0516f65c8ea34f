#!/usr/bin/env python3
"""Back-to-back waits under a watch limit: RUNS runs of tolvane -s -t 0 on
TREE, one right after another, in a user and pid namespace of their own
whose limits are max_inotify_watches at FACTOR times the tree's
directories and max_inotify_instances at 128 (the host's own limits are
left alone). Each run starts while the last one's child may still free
its watches, which count until it has. Prints each run's status and time,
and how many succeeded.

  bench/back_to_back.py TREE [--program build/native/tolvane] [--runs 20]
                        [--factor 1.2]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tree")
    parser.add_argument("--program", default=os.path.join(
        HERE, "..", "build", "native", "tolvane"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--factor", type=float, default=1.2)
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
    print(f"# {directories} directories; max_inotify_watches {limit}, "
          f"max_inotify_instances 128")
    times = []
    succeeded = 0
    for index in range(options.runs):
        start = time.monotonic()
        run = subprocess.run([options.program, "-s", "-d", options.tree,
                              "-t", "0"], stderr=subprocess.PIPE)
        times.append(time.monotonic() - start)
        succeeded += run.returncode == 0
        print(f"run {index + 1}: status {run.returncode}, "
              f"{times[-1]:.3f} s {run.stderr.decode().strip()}", flush=True)
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break
    print(f"{succeeded} of {options.runs} succeeded; each "
          f"{statistics.median(times):.3f} s "
          f"({min(times):.3f}-{max(times):.3f})")


if __name__ == "__main__":
    sys.exit(main())
