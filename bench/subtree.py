#!/usr/bin/env python3
"""Benchmark of a subtree watch: tolvane -s against inotifywait -r and
fswatch -1 -r on the same generated trees, in one run.

  bench/subtree.py [--program build/native/tolvane] [--rounds 5]
                   [--sizes 1000,10000,100000,1000000] [--plot FILE.png]

tolvane runs four ways: on every CPU, under taskset on two CPUs and on
one (where it walks in one thread), and on every CPU with unshare(2)
refused by a seccomp filter, as in a container (tests/helpers/no_unshare,
built with the native preset). Trees larger than the kernel's watch
limit allows are left out, unless the run may raise the limit (as root),
which it does for the run and then restores.

For each tree size and tool, in several rounds, it reports the medians of:
- armed: from the start of the process to the moment its inotify watches
  cover the whole tree (every thread blocked, and /proc/PID/fdinfo lists one
  watch for each directory);
- rss: peak resident memory up to the change (VmHWM of /proc/PID/status,
  read just before it; the walk is over by then, and the kernel's maxrss
  of a child would count the forked benchmark's own pages);
- exit: from one file created in the deepest directory to the exit;
- inst: the inotify instances the tool holds while it waits (the kernel
  allows each user 128 by default, for every tool together);
and each figure's ratio to inotifywait's, and for armed also the ratio
to tolvane on one CPU. --plot draws armed time against tree size, one line
a tool, on log scales (needs Debian's python3-matplotlib).
"""

import argparse
import contextlib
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
        # The state in stat is read without disturbing the task; syscall
        # waits until the task is off its CPU, so it is read only once
        # every thread sleeps.
        for task in tasks:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "S":
                    return False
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


def instance_count(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
                count += 1
        except OSError:
            pass
    return count


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


ALL_CPUS = os.sched_getaffinity(0)


def measure(command, directories, deepest):
    errors = tempfile.TemporaryFile()
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                            stderr=errors,
                            preexec_fn=lambda: os.sched_setaffinity(
                                0, ALL_CPUS))
    armed = None
    deadline = start + 120
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            errors.seek(0)
            said = errors.read().decode(errors="replace").strip()[-200:]
            raise RuntimeError(f"ended before it was armed, status "
                               f"{proc.returncode}: {said!r}")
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
    instances = instance_count(proc.pid)
    changed = time.monotonic()
    with open(os.path.join(deepest, "new"), "w"):
        pass
    proc.wait()
    exited = time.monotonic() - changed
    os.remove(os.path.join(deepest, "new"))
    return armed, rss, exited, instances


@contextlib.contextmanager
def watch_limit(needed):
    """Yields whether needed watches fit the user's limit, raising the limit
    for the run where it is too low and may be raised."""
    path = "/proc/sys/fs/inotify/max_user_watches"
    with open(path) as f:
        old = int(f.read())
    # The kernel frees a tool's watches a little after it has exited, so
    # the next tool may start while they still count: room for three.
    wanted = 3 * needed + 1000
    if wanted <= old:
        yield True
        return
    try:
        with open(path, "w") as f:
            f.write(str(wanted))
    except OSError:
        yield False
        return
    try:
        yield True
    finally:
        with open(path, "w") as f:
            f.write(str(old))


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
        axes.plot(sizes, [results[size][name][0] for size in sizes],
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


HERE = os.path.dirname(os.path.abspath(__file__))


def bench_parser(rounds, sizes):
    """The options every benchmark here takes."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(
        HERE, "..", "build", "native", "tolvane"))
    parser.add_argument("--no-unshare", default=os.path.join(
        HERE, "..", "build", "native", "tests", "no_unshare"),
        help="the helper that runs a command with unshare refused")
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--sizes", default=sizes)
    return parser


def install_peers():
    """The peers come from Debian, through the same helper as the build's
    own packages (as root or through sudo)."""
    subprocess.run([os.path.join(HERE, "..", "scripts", "install-deps"),
                    "bench"], check=True)


def main():
    parser = bench_parser(5, "1000,10000,100000,1000000")
    parser.add_argument("--plot", metavar="FILE")
    options = parser.parse_args()

    # Keep the benchmark's own polling off the CPUs that the taskset rows
    # give tolvane; the tools themselves start with every CPU.
    if len(ALL_CPUS - {0, 1}) >= 2:
        os.sched_setaffinity(0, ALL_CPUS - {0, 1})

    install_peers()

    print(f"# {os.uname().sysname} {os.uname().release}, "
          f"{os.cpu_count()} cores; rounds: {options.rounds}; medians")
    print(f"{'dirs':>7} {'tool':<13} {'armed s':>8} {'ratio':>6} "
          f"{'1cpu':>6} {'rss KiB':>8} {'ratio':>6} {'exit ms':>8} "
          f"{'ratio':>6} {'inst':>4}")
    work = tempfile.mkdtemp(prefix="tolvane-bench-")
    medians = {}
    try:
        for size in [int(s) for s in options.sizes.split(",")]:
            with watch_limit(size + 1) as fits:
                if not fits:
                    print(f"{size:>7} left out: more watches than "
                          "max_user_watches, which this user may not raise",
                          flush=True)
                    continue
                medians[size] = run_size(work, size, options)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if options.plot and medians:
        plot(medians, options.plot)
        print(f"# plot: {options.plot}")


def run_size(work, size, options):
    root = os.path.join(work, f"tree{size}")
    deepest = make_tree(root, size)
    directories = size + 1
    tolvane = [options.program, "-s", "-d", root]
    tools = {
        "inotifywait": ["inotifywait", "-r", "-qq", "-e",
                        "modify,attrib,move,create,delete", root],
        "fswatch": ["fswatch", "-1", "-r", root],
        "tolvane": tolvane,
        "tolvane-2cpu": ["taskset", "-c", "0,1"] + tolvane,
        "tolvane-1cpu": ["taskset", "-c", "0"] + tolvane,
        "tolvane-nouns": [options.no_unshare] + tolvane,
    }
    if not os.access(options.no_unshare, os.X_OK):
        del tools["tolvane-nouns"]
    results = {name: [] for name in tools}
    failed = {}
    for _ in range(options.rounds):
        for name, command in tools.items():
            if name in failed:
                continue
            try:
                results[name].append(measure(command, directories, deepest))
            except RuntimeError as e:
                failed[name] = str(e)
    for name, reason in failed.items():
        print(f"{size:>7} {name:<13} failed: {reason}", flush=True)
    medians = {name: [statistics.median(r[i] for r in results[name])
                      for i in range(4)]
               for name in tools if name not in failed}
    base = medians.get("inotifywait", [float("nan")] * 3)
    single = medians.get("tolvane-1cpu", [float("nan")])[0]
    for name, m in medians.items():
        print(f"{size:>7} {name:<13} {m[0]:>8.3f} "
              f"{m[0] / base[0]:>6.2f} {m[0] / single:>6.2f} {m[1]:>8.0f} "
              f"{m[1] / base[1]:>6.2f} {m[2] * 1000:>8.1f} "
              f"{m[2] / base[2]:>6.2f} {m[3]:>4.0f}", flush=True)
    shutil.rmtree(root)
    return medians


if __name__ == "__main__":
    sys.exit(main())
