#!/usr/bin/env python3
"""What a subtree wait costs the rest of the machine once it is armed, and
whether traffic beside the tree makes it late: root's road (the fanotify
mark, relieved by the walk), the marks alone and the walk side by side,
and no wait at all, in interleaved rounds.

  bench/neighbour.py [--program build/native/tolvane] [--rounds 5]
                     [--size 10000] [--writes 200000] [--busy 20000]

Run as root (the mark needs it). Each round, in an order rotated from round
to round, for each of none, walk (fanotify_init refused), mark (root's own
road: the marks, relieved by the walk beside them once it is done; the
figures are taken after that) and marks (the marks alone, as where the
walk cannot hold the tree: eventfd2 refused), tolvane -s on a generated
tree of --size directories:
- write: CPU (user and system) of `dd bs=1 count=--writes` writing one
  byte at a time into a file beside the tree, on the same file system;
- tar: CPU and wall time of `tar x` of an archive of --busy 4 KiB files,
  ten to a directory, beside the tree;
- wait cpu: the wait's own CPU over both, per thousand events beside it
  (the writes and the entries);
- exit: from a file created in the deepest directory to the exit, while
  `dd` writes beside the tree all the while;
- late: how much later than its -t 1000 the wait ends, while every CPU
  sets the times of 2,000 directories 24 deep beside the tree;
- queued: kernel memory charged to the wait's memory cgroup (v1,
  memory.kmem.usage_in_bytes) after it has been stopped (SIGSTOP) for
  --stopped seconds while one process makes and removes files beside the
  tree, in MiB (needs the memory cgroup mounted at /sys/fs/cgroup/memory).
It runs as PID 1 of a pid namespace of its own (unless --no-namespace), so
that the waits leave freeing their watches to a child, as under an init
that reaps. It prints medians and the spread (min-max), and each figure's
ratio to the run without a wait where there is one.
"""

import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (all_threads_waiting, child_cpu,  # noqa
                      enter_namespace, file_system_marked, make_tree,
                      process_cpu, watch_count)
from subtree import make_archive  # noqa

HERE = os.path.dirname(os.path.abspath(__file__))

FLOODER = """import os, sys, time
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for d in sys.argv[2:]:
        os.utime(d)
"""

CHURN = """import os, sys, time
end = time.monotonic() + float(sys.argv[1])
n = 0
while time.monotonic() < end:
    path = os.path.join(sys.argv[2], str(n % 1000))
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o600))
    os.remove(path)
    n += 1
"""


# What each road is refused: the walk alone has no fanotify_init, the marks
# alone no eventfd2, which the walk beside them needs.
REFUSED = {"walk": "fanotify_init", "marks": "eventfd2"}


class Wait:
    """tolvane -s on root, by road ("walk", "mark": the marks, then the
    walk beside them, or "marks": the marks alone), armed on entry."""

    def __init__(self, options, road, root, args=(), cgroup=None):
        prefix = ([options.refuse, REFUSED[road]] if road in REFUSED
                  else [])
        self.dirs = options.size + 1
        self.road = road

        def setup():
            if cgroup:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))
        self.proc = subprocess.Popen(
            prefix + [options.program, "-s", "-d", root, *args],
            stdout=subprocess.DEVNULL, preexec_fn=setup)

    def armed(self, deadline=120):
        end = time.monotonic() + deadline
        pid = self.proc.pid
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.road}: ended before armed")
            # Root's own road once the walk has relieved the marks.
            if all_threads_waiting(pid) and (
                    file_system_marked(pid) if self.road == "marks"
                    else watch_count(pid) >= self.dirs and
                    not file_system_marked(pid)):
                return
            time.sleep(0.002)
        raise RuntimeError(f"{self.road}: not armed in time")

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        reap_closers()


def reap_closers():
    """Reaps the closers that the waits left to this process as PID 1 of
    its namespace and that have ended: children no Popen waits for, which
    would stay zombies until the end of the bench."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                name, rest = f.read().split("(", 1)[1].rsplit(")", 1)
        except OSError:
            continue
        state, parent = rest.split()[:2]
        if (name == "tolvane-close" and state == "Z" and
                int(parent) == os.getpid()):
            os.waitpid(int(entry), 0)


def one_round(options, road, root, deepest, work):
    """The figures of one road in one round."""
    figures = {}
    busy = tempfile.mkdtemp(prefix="beside-", dir=work)
    wait = Wait(options, road, root) if road != "none" else None
    try:
        if wait:
            wait.armed()
            spent = process_cpu(wait.proc.pid)
        figures["write"], _ = child_cpu(
            ["dd", "if=/dev/zero", f"of={busy}/bytes", "bs=1",
             f"count={options.writes}"])
        figures["tar"], figures["tar_wall"] = child_cpu(
            ["tar", "xf", options.archive, "-C", busy])
        if wait:
            # Until the wait has judged what it still has queued: every
            # thread waiting and less than 5% of a CPU over 100 ms, within
            # 60 s.
            end = time.monotonic() + 60
            last = process_cpu(wait.proc.pid)
            while time.monotonic() < end:
                time.sleep(0.1)
                now = process_cpu(wait.proc.pid)
                if now - last < 0.005 and all_threads_waiting(wait.proc.pid):
                    break
                last = now
            events = (options.writes + options.busy) / 1000
            figures["wait_cpu"] = (process_cpu(wait.proc.pid) - spent) / events
            if wait.proc.poll() is not None:
                raise RuntimeError(f"{road}: ended by the traffic beside it")
            # Change to exit with a writer beside the tree all the while.
            writer = subprocess.Popen(
                ["dd", "if=/dev/zero", f"of={busy}/more", "bs=1",
                 "count=1000000000"], stderr=subprocess.DEVNULL)
            try:
                time.sleep(0.2)
                # The exit is seen on a pidfd at once: Popen.wait with a
                # timeout polls, up to 50 ms apart.
                gone = os.pidfd_open(wait.proc.pid)
                changed = time.monotonic()
                with open(os.path.join(deepest, "new"), "w"):
                    pass
                select.select([gone], [], [], 60)
                figures["exit"] = time.monotonic() - changed
                os.close(gone)
                wait.proc.wait(timeout=60)
            finally:
                writer.kill()
                writer.wait()
            os.remove(os.path.join(deepest, "new"))
    finally:
        if wait:
            wait.end()
        shutil.rmtree(busy)
    if road != "none":
        figures["late"] = lateness(options, road, root, work)
        figures["queued"] = queued(options, road, root, work)
    return figures


def lateness(options, road, root, work):
    """Seconds past -t 1000 that the wait ends, in a flood beside it."""
    flood = tempfile.mkdtemp(prefix="flood-", dir=work)
    targets = []
    for i in range(2000):
        targets.append(os.path.join(flood, str(i), *("d" * 23)))
        os.makedirs(targets[-1])
    flooders = [subprocess.Popen([sys.executable, "-c", FLOODER, "60",
                                  *targets[n % 4::4]])
                for n in range(os.cpu_count() or 1)]
    try:
        time.sleep(0.5)
        start = time.monotonic()
        wait = Wait(options, road, root, ("-t", "1000"))
        gone = os.pidfd_open(wait.proc.pid)
        select.select([gone], [], [], 60)
        late = time.monotonic() - start - 1.0
        os.close(gone)
        wait.proc.wait(timeout=60)
        return late
    finally:
        for flooder in flooders:
            flooder.kill()
            flooder.wait()
        shutil.rmtree(flood)


def queued(options, road, root, work):
    """MiB of kernel memory charged to a stopped wait's cgroup while files
    are made and removed beside the tree."""
    base = "/sys/fs/cgroup/memory"
    with open("/proc/self/cgroup") as f:
        mine = [line.split(":", 2)[2].strip() for line in f
                if line.split(":")[1] == "memory"]
    if not mine or not os.path.isdir(base + mine[0]):
        return float("nan")
    cgroup = tempfile.mkdtemp(prefix="tolvane-wait-", dir=base + mine[0])
    churn = tempfile.mkdtemp(prefix="churn-", dir=work)
    wait = None
    try:
        wait = Wait(options, road, root, cgroup=cgroup)
        wait.armed()
        usage = os.path.join(cgroup, "memory.kmem.usage_in_bytes")
        with open(usage) as f:
            before = int(f.read())
        wait.proc.send_signal(signal.SIGSTOP)
        subprocess.run([sys.executable, "-c", CHURN, str(options.stopped),
                        churn], check=True)
        with open(usage) as f:
            after = int(f.read())
        wait.proc.send_signal(signal.SIGCONT)
        return (after - before) / (1 << 20)
    finally:
        if wait:
            wait.proc.send_signal(signal.SIGCONT)
            wait.end()
        shutil.rmtree(churn)
        # The cgroup goes once its memory is moved to its parent.
        for _ in range(100):
            try:
                os.rmdir(cgroup)
                break
            except OSError:
                time.sleep(0.1)


KEYS = [("write", "write s", 1, "{:.3f}"), ("tar", "tar s", 1, "{:.3f}"),
        ("tar_wall", "tar wall", 1, "{:.3f}"),
        ("wait_cpu", "ms/kev", 1000, "{:.3f}"),
        ("exit", "exit ms", 1000, "{:.1f}"), ("late", "late ms", 1000,
                                              "{:.0f}"),
        ("queued", "queued MiB", 1, "{:.1f}")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(
        HERE, "..", "build", "native", "tolvane"))
    parser.add_argument("--refuse", default=os.path.join(
        HERE, "..", "build", "native", "tests", "refuse"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=10000)
    parser.add_argument("--writes", type=int, default=200000)
    parser.add_argument("--busy", type=int, default=20000)
    parser.add_argument("--stopped", type=float, default=10)
    parser.add_argument("--no-namespace", action="store_true",
                        help="run where started, not as PID 1 of a pid "
                        "namespace of its own")
    options = parser.parse_args()
    if os.geteuid() != 0:
        print("neighbour.py: run as root, where the mark is taken",
              file=sys.stderr)
        return 1
    # As PID 1 of a namespace of its own, which catches SIGCHLD, the waits
    # leave freeing their watches to a child, as under an init that reaps;
    # else each would close its instances in place before it exits.
    enter_namespace(options)
    if os.getpid() == 1:
        signal.signal(signal.SIGCHLD, lambda number, frame: None)
    work = tempfile.mkdtemp(prefix="tolvane-neighbour-")
    try:
        options.archive = make_archive(work, options.busy)
        root = os.path.join(work, "tree")
        deepest = make_tree(root, options.size)
        roads = ["none", "walk", "mark", "marks"]
        results = {road: [] for road in roads}
        for n in range(options.rounds):
            turn = n % len(roads)
            for road in roads[turn:] + roads[:turn]:
                results[road].append(one_round(options, road, root, deepest,
                                               work))
        print(f"# {os.uname().release}, {os.cpu_count()} cores; rounds: "
              f"{options.rounds}; {options.size} directories; medians, "
              "(min-max), [ratio to none]")
        for road in roads:
            line = f"{road:<5}"
            for key, title, scale, form in KEYS:
                values = [r[key] * scale for r in results[road] if key in r]
                if not values:
                    continue
                median = statistics.median(values)
                text = (f"{form.format(median)} ({form.format(min(values))}-"
                        f"{form.format(max(values))})")
                nones = [r[key] for r in results["none"] if key in r]
                if nones and road != "none":
                    text += f" [{median / scale / statistics.median(nones):.2f}]"
                line += f"  {title}: {text}"
            print(line, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
