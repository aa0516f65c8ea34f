#!/usr/bin/env python3
"""Benchmark of a subtree watch: tolvane -s against inotifywait -r and
fswatch -1 -r on the same generated trees, in one run.

  bench/subtree.py [--program build/native/tolvane] [--rounds 5]
                   [--sizes 1000,10000,100000,1000000] [--plot FILE.png]

tolvane runs four ways: on every CPU, under taskset on two CPUs and on
one (where it walks in one thread), and on every CPU with unshare(2)
refused by a seccomp filter, as in a container (tests/helpers/refuse,
built with the native preset). All four walk the tree with inotify: as
root, where tolvane would mark the file system instead, they run with
fanotify_init refused too, and a fifth row,
tolvane-mark, is the program as root has it: one fanotify mark, armed at
once, and the walk beside it, which takes the mark away once every
directory is watched; it counts as armed once the mark is there (or, on a
tree walked faster than it is looked at, once the walk is done). Trees larger than the kernel's watch
limit allows are left out, unless the run may raise the limit (as root),
which it does for the run and then restores.

The tools run one after another in each round, in an order rotated from
round to round, so that a machine that grows busier slows each alike.
fswatch is given the kinds of event that are changes (--event): on Linux
its own scan's opens and reads of the tree are events too, and a bare
`fswatch -1 -r` ends at once from them. Filtered, it arms, but it still
reads those events, one buffer every --latency seconds (0.1 here, its
least), before it reaches the change: its exit takes seconds at 1,000
directories and minutes at 100,000, so it runs only up to 10,000.

As root the benchmark runs in a pid namespace of its own (unshare --pid
--fork --mount-proc, unless --no-namespace), where it is PID 1 and catches
SIGCHLD: a child that a tool leaves behind to free its watches comes back
to it, is reaped, and its CPU time counts for that tool.

For each tree size and tool, in several rounds, it reports the medians,
and on the line below the spread (min-max), of:
- armed: from the start of the process to the moment its inotify watches
  cover the whole tree (every thread blocked, and /proc/PID/fdinfo lists one
  watch for each directory);
- arm cpu: CPU time (user and system, every thread) the tool has spent by
  the moment it is armed, from its process CPU clock;
- rss: peak resident memory up to the change (VmHWM of /proc/PID/status,
  read just before it; the walk is over by then, and the kernel's maxrss
  of a child would count the forked benchmark's own pages);
- slab: kernel memory the watches and marks hold, the growth of the
  inotify_inode_mark and fanotify_mark slabs (/proc/slabinfo, root only)
  from the start to armed; the slabs are the machine's, so other users'
  watches add noise;
- busy: CPU time the armed tool spends while `tar x` unpacks an archive
  (--busy entries, 4 KiB files ten to a directory) elsewhere on the same
  file system, outside the tree, until it has read what that queued
  (every thread waiting, under 5% of a CPU over 100 ms), in microseconds
  per entry unpacked; the tool must still be waiting after it;
- exit: from one file created in the deepest directory to the exit;
- free cpu: CPU time from the change until the tool and every child it
  left are gone and reaped (wait4's rusage), in all and per watch;
- gone: from the change until then;
- inst: the inotify instances the tool holds while it waits (the kernel
  allows each user 128 by default, for every tool together);
and each figure's ratio to inotifywait's, and for armed also the ratio
to tolvane on one CPU. What an armed wait costs other writers, its exit
and its time limit with the file system busy, and the kernel memory a
stopped one queues, root's road beside the walk: bench/neighbour.py. --plot draws armed time against tree size, one line
a tool, on log scales (needs Debian's python3-matplotlib).
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (ALL_CPUS, bench_parser, enter_namespace,  # noqa
                      install_peers, make_tree, measure, fitting_sizes)

def plot(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(7, 4.5))
    names = []
    for size in results:
        names += [name for name in results[size] if name not in names]
    for name in names:
        sizes = sorted(size for size in results if name in results[size])
        axes.plot(sizes, [results[size][name]["armed"] for size in sizes],
                  marker="o", label=name)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("directories in the tree")
    axes.set_ylabel("time to armed, s (median)")
    axes.set_title("Subtree watch: time from start to armed")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)


# The figures of a run, in the order of the table: key, heading, width,
# the format of one value, and whether it has a ratio to inotifywait's.
COLUMNS = [("armed", "armed s", 8, "{:.3f}", True),
           ("arm_cpu", "arm cpu", 8, "{:.3f}", True),
           ("rss", "rss KiB", 8, "{:.0f}", True),
           ("slab", "slab KiB", 8, "{:.0f}", False),
           ("exit", "exit ms", 8, "{:.1f}", True),
           ("free_cpu", "free cpu", 8, "{:.3f}", True),
           ("free_us", "us/watch", 8, "{:.2f}", False),
           ("gone", "gone s", 7, "{:.3f}", False),
           ("inst", "inst", 4, "{:.0f}", False),
           ("busy", "busy us", 7, "{:.2f}", False)]
SCALE = {"exit": 1000, "busy": 1e6}


def main():
    parser = bench_parser(5, "1000,10000,100000,1000000")
    parser.add_argument("--plot", metavar="FILE")
    parser.add_argument("--busy", type=int, default=20000,
                        help="entries of the archive unpacked outside the "
                        "tree once each tool is armed (0: none)")
    parser.add_argument("--no-namespace", action="store_true",
                        help="run where started, not as PID 1 of a pid "
                        "namespace of its own")
    options = parser.parse_args()

    if os.getpid() != 1:
        install_peers()
    enter_namespace(options)
    reaper = os.getpid() == 1
    if reaper:
        # Caught, SIGCHLD tells the tools that orphans here are reaped;
        # reap_left does the reaping.
        signal.signal(signal.SIGCHLD, lambda number, frame: None)

    # Keep the benchmark's own polling off the CPUs that the taskset rows
    # give tolvane; the tools themselves start with every CPU.
    if len(ALL_CPUS - {0, 1}) >= 2:
        os.sched_setaffinity(0, ALL_CPUS - {0, 1})

    print(f"# {os.uname().sysname} {os.uname().release}, "
          f"{os.cpu_count()} cores; rounds: {options.rounds}; medians, and "
          "below them min-max; order rotated each round")
    print("# " + ("PID 1 of its own pid namespace: children left behind "
                  "are reaped and counted" if reaper else
                  "not PID 1: children left behind are not counted"))
    heading = f"{'dirs':>7} {'tool':<13}"
    for key, title, width, _, ratio in COLUMNS:
        heading += f" {title:>{width}}"
        if ratio:
            heading += f" {'ratio':>6}"
        if key == "armed":
            heading += f" {'1cpu':>6}"
    print(heading)
    work = tempfile.mkdtemp(prefix="tolvane-bench-")
    medians = {}
    options.archive = None
    if options.busy:
        options.archive = make_archive(work, options.busy)
    try:
        for size in fitting_sizes(options.sizes):
            medians[size] = run_size(work, size, options)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if options.plot and medians:
        plot(medians, options.plot)
        print(f"# plot: {options.plot}")


# fswatch reads its events a buffer at a time, one read every --latency
# seconds, and the change comes behind the events of its own scan of the
# tree: its exit takes minutes above this size.
FSWATCH_MOST = 10000


def make_archive(work, entries):
    """An archive of entries: 4 KiB files, ten to a directory."""
    source = os.path.join(work, "archive-source")
    os.mkdir(source)
    for n in range(entries):
        if n % 10 == 0:
            directory = os.path.join(source, f"d{n // 10}")
            os.mkdir(directory)
        with open(os.path.join(directory, f"f{n}"), "wb") as f:
            f.write(b"x" * 4096)
    archive = os.path.join(work, "busy.tar")
    subprocess.run(["tar", "cf", archive, "-C", source, "."], check=True)
    shutil.rmtree(source)
    return archive


def tools_for(root, size, options):
    # As root, tolvane -s marks the file system (fanotify) rather than walk
    # the tree; these rows measure the walk, as a user has it, so they run
    # with fanotify_init refused.
    walk = []
    if os.geteuid() == 0 and os.access(options.refuse, os.X_OK):
        walk = [options.refuse, "fanotify_init"]
    tolvane = walk + [options.program, "-s", "-d", root]
    tools = {
        "inotifywait": ["inotifywait", "-r", "-qq", "-e",
                        "modify,attrib,move,create,delete", root],
        "fswatch": ["fswatch", "-1", "-r", "--latency", "0.1",
                    "--event", "Created",
                    "--event", "Updated", "--event", "Removed",
                    "--event", "Renamed", "--event", "AttributeModified",
                    "--event", "MovedFrom", "--event", "MovedTo", root],
        "tolvane": tolvane,
        "tolvane-2cpu": ["taskset", "-c", "0,1"] + tolvane,
        "tolvane-1cpu": ["taskset", "-c", "0"] + tolvane,
        "tolvane-nouns": [options.refuse, "unshare"] + tolvane,
    }
    if not os.access(options.refuse, os.X_OK):
        del tools["tolvane-nouns"]
    if walk:
        # As root, the program as it is: the file-system mark.
        tools["tolvane-mark"] = [options.program, "-s", "-d", root]
    if size > FSWATCH_MOST:
        del tools["fswatch"]
    return tools


def cell(values, key):
    """The median, min and max of one figure over the rounds."""
    scale = SCALE.get(key, 1)
    ordered = [v * scale for v in values]
    return (statistics.median(ordered), min(ordered), max(ordered))


def ratio_of(median, row, key):
    if row is None or not row[key][0]:
        return float("nan")
    return median / row[key][0]


def run_size(work, size, options):
    root = os.path.join(work, f"tree{size}")
    deepest = make_tree(root, size)
    directories = size + 1
    tools = tools_for(root, size, options)
    names = list(tools)
    results = {name: [] for name in tools}
    failed = {}
    for round_index in range(options.rounds):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            if name in failed:
                continue
            busy = None
            if options.archive:
                busy = (options.archive, options.busy, work)
            try:
                figures = measure(tools[name], directories, deepest,
                                  busy=busy, marks=name == "tolvane-mark")
            except RuntimeError as e:
                failed[name] = str(e)
                continue
            figures["free_us"] = figures["free_cpu"] / directories * 1e6
            results[name].append(figures)
    for name, reason in failed.items():
        print(f"{size:>7} {name:<13} failed: {reason}", flush=True)
    table = {name: {key: cell([r[key] for r in results[name]], key)
                    for key, *_ in COLUMNS}
             for name in tools if name not in failed}
    base = table.get("inotifywait")
    single = table.get("tolvane-1cpu")
    for name, row in table.items():
        line = f"{size:>7} {name:<13}"
        spread = f"{'':>7} {'':<13}"
        for key, _, width, form, ratio in COLUMNS:
            median, low, high = row[key]
            line += f" {form.format(median):>{width}}"
            span = f"{form.format(low)}-{form.format(high)}"
            spread += f" {span:>{width}}"
            if ratio:
                line += f" {ratio_of(median, base, key):>6.2f}"
                spread += f" {'':>6}"
            if key == "armed":
                line += f" {ratio_of(median, single, key):>6.2f}"
                spread += f" {'':>6}"
        print(line, flush=True)
        print(spread, flush=True)
    shutil.rmtree(root)
    return {name: {key: row[key][0] for key in row}
            for name, row in table.items()}


if __name__ == "__main__":
    sys.exit(main())
