#!/usr/bin/env python3
"""Compares builds of tolvane (or any commands) arming one tree, in
interleaved rounds, so that a busy machine slows each alike.

  bench/compare.py TREE DIRECTORIES ROUNDS COMMAND [COMMAND...]

TREE is a directory tree of DIRECTORIES directories (the top included); a
COMMAND is a program and its words, in one argument ("taskset -c 0
build/native/tolvane"), to which "-s -d TREE" is added. For each it prints
the medians of the time to armed and from a change to the exit, and the
inotify instances held, as bench/subtree.py measures them; the change is a
file made in TREE's first subdirectory.
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import measure  # noqa


def main():
    root, directories, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    commands = sys.argv[4:]
    first = os.path.join(root, sorted(
        e for e in os.listdir(root) if os.path.isdir(os.path.join(root, e)))[0])
    results = {command: [] for command in commands}
    for _ in range(rounds):
        for command in commands:
            results[command].append(measure(
                command.split() + ["-s", "-d", root], directories, first))
    for command, runs in results.items():
        armed = statistics.median(r["armed"] for r in runs) * 1000
        exited = statistics.median(r["exit"] for r in runs) * 1000
        instances = statistics.median(r["inst"] for r in runs)
        print(f"{command[-40:]:40} armed {armed:7.1f} ms  exit {exited:7.1f} "
              f"ms  instances {instances:.0f}")


if __name__ == "__main__":
    sys.exit(main())
