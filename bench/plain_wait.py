#!/usr/bin/env python3
"""The whole run of a plain wait, `tolvane -t 0`, against `true`: what a
script pays for a wait that ends at once, process start and exit
included. hyperfine times both, in rounds with the order rotated from
round to round; it prints each round's medians and ratio, and the median
and spread (min-max) of the ratios.

  bench/plain_wait.py [--program build/native/tolvane] [--rounds 5]
                      [--runs 200]

As root it runs as PID 1 of a pid namespace of its own, as
bench/subtree.py does, so that the child tolvane leaves to close its watch
is reaped (tolvane closes the watch itself where PID 1 would never reap).
"""

import json
import os
import signal
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import bench_parser, enter_namespace  # noqa


def main():
    parser = bench_parser(5, "")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--no-namespace", action="store_true")
    options = parser.parse_args()
    enter_namespace(options)
    if os.getpid() == 1:
        # Caught, and the zombies are reaped after each round.
        signal.signal(signal.SIGCHLD, lambda number, frame: None)
    top = tempfile.mkdtemp(prefix="tolvane-plain-")
    commands = {"true": "true",
                "tolvane -t 0": f"{os.path.abspath(options.program)} -t 0 "
                                f"-d {top}"}
    names = list(commands)
    ratios = []
    print(f"# {os.uname().sysname} {os.uname().release}, "
          f"{os.cpu_count()} cores; {options.rounds} rounds of "
          f"{options.runs} runs; hyperfine -N; medians in ms")
    try:
        for index in range(options.rounds):
            shift = index % len(names)
            order = names[shift:] + names[:shift]
            with tempfile.NamedTemporaryFile(suffix=".json") as out:
                subprocess_args = ["hyperfine", "-N", "-w", "20", "--runs",
                                   str(options.runs), "--style", "none",
                                   "--export-json", out.name]
                subprocess_args += [commands[name] for name in order]
                os.spawnvp(os.P_WAIT, "hyperfine", subprocess_args)
                results = json.load(open(out.name))["results"]
            while True:
                try:
                    if os.waitpid(-1, os.WNOHANG) == (0, 0):
                        break
                except ChildProcessError:
                    break
            median = {name: r["median"] * 1000
                      for name, r in zip(order, results)}
            ratio = median["tolvane -t 0"] / median["true"]
            ratios.append(ratio)
            print(f"round {index + 1}: true {median['true']:.2f}, "
                  f"tolvane -t 0 {median['tolvane -t 0']:.2f}, "
                  f"ratio {ratio:.2f}", flush=True)
    finally:
        os.rmdir(top)
    print(f"ratio: median {statistics.median(ratios):.2f} "
          f"({min(ratios):.2f}-{max(ratios):.2f})")


if __name__ == "__main__":
    sys.exit(main())
