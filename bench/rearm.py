#!/usr/bin/env python3
"""Re-arming at once: a rebuild loop starts its next wait the moment the
last one ended, while the child that the last one left still frees its
watches. Compares the time to armed of such a run with that of a run
started once nothing is being freed, in interleaved rounds.

  bench/rearm.py [--program build/native/tolvane] [--rounds 10]
                 [--sizes 100000,1000000] [--busy | --busy-cpu N]
                 [--factor F]

Each round runs tolvane -s three times on the generated tree: a first run,
ended by a change; the next started as soon as the first has exited ("at
once"); and, once every child left behind is gone, a third ("idle"). As
root it runs as PID 1 of a pid namespace of its own, as bench/subtree.py
does, so that the children come back to it, and with fanotify_init
refused (tests/helpers/refuse): root would mark the file system, and leave
no watches to free. It prints the medians and the spread (min-max) of both
times to armed, and their ratio. --busy keeps a busy loop on every CPU the
benchmark may use, at its own priority, for the whole run (a make -j beside
the rebuild loop). --busy-cpu N instead pins the runs (and so the children
they leave) to CPU N and keeps one busy loop there.

--factor F runs it in a user and pid namespace of its own whose
max_inotify_watches is F times each tree's directories (and
max_inotify_instances 128; the host's limits are left alone, and must let
the tree be watched three times over): the run "at once" then meets the
limit that the last one's child fills, and waits for it. Each round then
also prints the time from the start of the run at once to its exit, and the
end says in how many rounds that was within 3 s.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (bench_parser, enter_namespace, make_tree,  # noqa
                      measure, reap_left, fitting_sizes)


def main():
    parser = bench_parser(10, "100000,1000000")
    parser.add_argument("--no-namespace", action="store_true")
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--busy-cpu", type=int)
    parser.add_argument("--factor", type=float)
    options = parser.parse_args()
    if os.getpid() != 1:
        if options.busy:
            start_busy_loops()
        elif options.busy_cpu is not None:
            start_busy_loops([options.busy_cpu])
    if options.factor and os.getpid() != 1:
        command = ["unshare", "-Urpf", "--mount-proc", "--kill-child",
                   sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        sys.stdout.flush()
        os.execvp(command[0], command)
    enter_namespace(options)
    run(options)


def start_busy_loops(cpus=None):
    """A busy loop on each CPU (or each of cpus), left to the machine's init
    rather than to this process (which waits for every child its runs
    leave), and ending once this process has: as PID 1 of a namespace its
    reaper is itself."""
    for cpu in cpus or sorted(os.sched_getaffinity(0)):
        subprocess.run(["setsid", "-f", "taskset", "-c", str(cpu), "sh",
                        "-c", f"while kill -0 {os.getpid()} 2>/dev/null; "
                        "do :; done"], check=True)


def run(options):
    if os.getpid() == 1:
        signal.signal(signal.SIGCHLD, lambda number, frame: None)
    busy = ("every CPU busy" if options.busy else
            f"the runs on CPU {options.busy_cpu}, busy" if
            options.busy_cpu is not None else "idle")
    factor = (f"max_inotify_watches {options.factor} times the tree; "
              if options.factor else "")
    print(f"# {os.uname().sysname} {os.uname().release}, "
          f"{os.cpu_count()} cores; rounds: {options.rounds}; {busy}; "
          f"{factor}armed s, median (min-max)")
    work = tempfile.mkdtemp(prefix="tolvane-rearm-")
    try:
        for size in fitting_sizes(options.sizes):
            root = os.path.join(work, f"tree{size}")
            deepest = make_tree(root, size)
            # As root the tree would be marked, with no watches to
            # free: the walk is measured, fanotify_init refused.
            walk = ([options.refuse, "fanotify_init"]
                    if os.geteuid() == 0 else [])
            pin = (["taskset", "-c", str(options.busy_cpu)]
                   if options.busy_cpu is not None else [])
            command = pin + walk + [options.program, "-s", "-d", root]
            if options.factor:
                set_limits(int((size + 1) * options.factor))
            at_once, idle, done = [], [], []
            for _ in range(options.rounds):
                measure(command, size + 1, deepest, settle=False)
                next_run = measure(command, size + 1, deepest, settle=False)
                at_once.append(next_run["armed"])
                done.append(next_run["armed"] + next_run["exit"])
                reap_left(time.monotonic() + 600)
                idle.append(measure(command, size + 1, deepest)["armed"])
            for label, values in (("at once", at_once), ("idle", idle)):
                print(f"{size:>7} {label:<8} "
                      f"{statistics.median(values):.3f} "
                      f"({min(values):.3f}-{max(values):.3f})")
            ratios = [a / b for a, b in zip(at_once, idle)]
            print(f"{size:>7} ratio    {statistics.median(ratios):.2f} "
                  f"({min(ratios):.2f}-{max(ratios):.2f}), "
                  "round by round", flush=True)
            if options.factor:
                print(f"{size:>7} at once, start to exit "
                      f"{statistics.median(done):.3f} "
                      f"({min(done):.3f}-{max(done):.3f}); within 3 s in "
                      f"{sum(d <= 3 for d in done)} of {len(done)} rounds; "
                      "each: " + " ".join(f"{d:.2f}" for d in done),
                      flush=True)
            shutil.rmtree(root)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def set_limits(watches):
    """The limits of this user namespace, which is the benchmark's own."""
    for name, value in (("max_inotify_watches", watches),
                        ("max_inotify_instances", 128)):
        with open(f"/proc/sys/user/{name}", "w") as f:
            f.write(str(value))


if __name__ == "__main__":
    sys.exit(main())
