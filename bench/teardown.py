#!/usr/bin/env python3
"""The end of a run: from a change to the exit, and the CPU time it takes
to free the watches, with a PID 1 that reaps (tolvane leaves the closing
to a child) and with one that does not (tolvane closes in place), on the
walk and on root's road (the marks), against inotifywait -r.

  bench/teardown.py [--program build/native/tolvane] [--rounds 5]
                    [--sizes 100000,1000000] [--baseline OTHER_TOLVANE]
                    [--also NAME=OTHER_TOLVANE]... [--roads reaps,no-reap]

As root it runs as PID 1 of a pid namespace of its own, as bench/subtree.py
does; in each round it catches SIGCHLD for one pass over the tools (PID 1
reaps: tolvane hands over to a child) and leaves it at its default for
another (tolvane closes in place). The tools run in an order rotated from
round to round. --baseline adds the rows of another build (the one before
a change, say), under the name "baseline", and counts the paired rounds
in which it exited sooner; each --also adds the walk's row of another build
under its NAME (variants of one change, side by side). --roads keeps only
the passes named: "reaps", "no-reap".

For each size, PID 1 and tool it prints the medians (min-max) of:
- exit ms: from a file created in the deepest directory to the exit;
- free cpu: CPU-s from the change until the tool and any child it left
  are gone and reaped (wait4's rusage), and the same per watch in us;
- gone s: from the change until then;
and the ratio of free cpu to inotifywait's.
"""

import os
import shutil
import signal
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (bench_parser, enter_namespace, make_tree,  # noqa
                      measure, fitting_sizes)


def tools(options, root):
    walk = []
    if os.geteuid() == 0 and os.access(options.refuse, os.X_OK):
        walk = [options.refuse, "fanotify_init"]
    rows = {"inotifywait": ["inotifywait", "-r", "-qq", "-e",
                            "modify,attrib,move,create,delete", root],
            "tolvane": walk + [options.program, "-s", "-d", root]}
    if walk:
        rows["tolvane-mark"] = [options.program, "-s", "-d", root]
    if options.baseline:
        rows["baseline"] = walk + [options.baseline, "-s", "-d", root]
        if walk:
            rows["baseline-mark"] = [options.baseline, "-s", "-d", root]
    for also in options.also:
        name, program = also.split("=", 1)
        rows[name] = walk + [program, "-s", "-d", root]
    return rows


def spread(values, form):
    return (f"{form.format(statistics.median(values))} "
            f"({form.format(min(values))}-{form.format(max(values))})")


def run_size(work, size, options):
    root = os.path.join(work, f"tree{size}")
    deepest = make_tree(root, size)
    rows = tools(options, root)
    names = list(rows)
    roads = [reaps for reaps in (True, False)
             if ("reaps" if reaps else "no-reap") in options.roads.split(",")]
    results = {(reaps, name): [] for reaps in roads for name in rows}
    for index in range(options.rounds):
        for reaps in roads:
            signal.signal(signal.SIGCHLD, (lambda number, frame: None)
                          if reaps else signal.SIG_DFL)
            shift = index % len(names)
            for name in names[shift:] + names[:shift]:
                marks = name.endswith("-mark")
                figures = measure(rows[name], size + 1, deepest,
                                  marks=marks)
                results[(reaps, name)].append(figures)
    for reaps in roads:
        base = statistics.median(
            r["free_cpu"] for r in results[(reaps, "inotifywait")])
        for name in names:
            got = results[(reaps, name)]
            free = [r["free_cpu"] for r in got]
            print(f"{size:>7} {'reaps' if reaps else 'no reap':<8} "
                  f"{name:<14} exit ms "
                  f"{spread([r['exit'] * 1000 for r in got], '{:.1f}')}; "
                  f"free cpu {spread(free, '{:.3f}')}, "
                  f"{statistics.median(free) / (size + 1) * 1e6:.2f} us a "
                  f"watch, {statistics.median(free) / base:.2f} x "
                  f"inotifywait; gone s "
                  f"{spread([r['gone'] for r in got], '{:.3f}')}",
                  flush=True)
        if options.baseline:
            for road in ("", "-mark"):
                ours = results[(reaps, "tolvane" + road)]
                theirs = results[(reaps, "baseline" + road)]
                if not ours or not theirs:
                    continue
                faster = sum(b["exit"] < a["exit"]
                             for a, b in zip(ours, theirs))
                print(f"{size:>7} {'reaps' if reaps else 'no reap':<8} "
                      f"baseline{road} exited sooner in {faster} of "
                      f"{len(ours)} paired rounds", flush=True)
    shutil.rmtree(root)


def main():
    parser = bench_parser(5, "100000,1000000")
    parser.add_argument("--baseline")
    parser.add_argument("--also", action="append", default=[])
    parser.add_argument("--roads", default="reaps,no-reap")
    parser.add_argument("--no-namespace", action="store_true")
    options = parser.parse_args()
    enter_namespace(options)
    print(f"# {os.uname().sysname} {os.uname().release}, "
          f"{os.cpu_count()} cores; rounds: {options.rounds}; "
          "median (min-max)", flush=True)
    work = tempfile.mkdtemp(prefix="tolvane-teardown-")
    try:
        for size in fitting_sizes(options.sizes):
            run_size(work, size, options)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
