"""The end of the run: the watches' freeing left to a child after the
exit, the streams released at the exit, nothing left running once the
watches are freed, the roads where the process closes them itself, and a
run that starts while an earlier one's child still frees its watches."""

import json
import os
import subprocess
import sys
import time

from .harness import (ARMED_DEADLINE, EXIT_DEADLINE, SCRIPTS, Failure, Skip,
                      as_unused_user, case, check, make_fanout_tree, need_root,
                      need_unshare, read_text, remove_tree, write)

class InitRun:
    """A run of tolvane as PID 2 of a pid namespace of its own, under the
    pid-init helper (see tests/helpers/pid_init.cpp for its report): pid
    is tolvane's own process, as wait_armed needs it."""

    def __init__(self, ctx, args, mode="reaps", prefix=(), env=None):
        self.report = ctx.path(f"report{len(ctx.procs)}")
        command = [ctx.program] + list(args)
        self.init = ctx.start(*args, prefix=(
            ctx.helper("pid-init"), self.report, mode) + tuple(prefix),
            env=env)
        self.returncode = None
        deadline = time.monotonic() + ARMED_DEADLINE
        while not os.path.exists(self.report + ".pid"):
            if self.init.poll() is not None:
                out, err = self.init.communicate()
                if os.path.exists(self.report + ".skip"):
                    raise Skip("no /proc of a pid namespace's own: "
                               f"{read_text(self.report + '.skip').strip()}")
                raise Failure(f"the namespace's init ended: status "
                              f"{self.init.returncode}, {err!r} "
                              f"({' '.join(command)})")
            if time.monotonic() > deadline:
                raise Failure("the namespace's init did not start tolvane")
            time.sleep(0.002)
        self.pid = int(read_text(self.report + ".pid"))

    def poll(self):
        return self.init.poll()

    def communicate(self, timeout=None):
        return self.init.communicate(timeout=timeout)

    def streams_end(self):
        """Reads stdout and stderr to their end; returns what they held.
        The init keeps neither, so that end comes when tolvane and what it
        left let go of them."""
        out = b""
        err = b""
        deadline = time.monotonic() + EXIT_DEADLINE
        for stream in (self.init.stdout, self.init.stderr):
            os.set_blocking(stream.fileno(), False)
        open_streams = [self.init.stdout, self.init.stderr]
        while open_streams:
            if time.monotonic() > deadline:
                raise Failure("the standard streams were not released")
            for stream in list(open_streams):
                try:
                    data = os.read(stream.fileno(), 65536)
                except BlockingIOError:
                    continue
                if not data:
                    open_streams.remove(stream)
                elif stream is self.init.stdout:
                    out += data
                else:
                    err += data
            time.sleep(0.001)
        return out, err

    def result(self):
        """Waits for the namespace to end (everything in it has ended and
        been reaped by then); returns the report."""
        try:
            self.init.wait(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure("something tolvane left was still running after "
                          f"{EXIT_DEADLINE:.0f} s")
        check(self.init.returncode == 0,
              f"the namespace's init failed: {self.init.returncode}")
        with open(self.report) as f:
            return json.load(f)


SCHED_IDLE = 5


def check_left(road, report):
    """What the child held when tolvane had ended: the inotify instances
    (and the marks' fanotify one), its end of the socket to tolvane, the
    root as its working directory, the lowest priority."""
    for child in report["left"]:
        check(child["comm"] == "tolvane-close",
              f"{road}: a process {child['comm']!r} was left")
        check(child["cwd"] == "/",
              f"{road}: the child's working directory is {child['cwd']}")
        held = [fd for fd in child["fds"]
                if fd not in ("anon_inode:inotify", "anon_inode:[fanotify]")
                and not fd.startswith("socket:")]
        check(not held, f"{road}: the child held {held}")
        check(child["nice"] == 19 and child["policy"] == SCHED_IDLE,
              f"{road}: the child ran at nice {child['nice']}, policy "
              f"{child['policy']}")


@case(wine=False, subtree=True)
def exit_leaves_freeing_to_child(ctx):
    # On every road to the end, with -s and without: the status, nothing
    # printed, the streams at their end once tolvane has ended (the reader
    # does not wait for the watches to be freed), exactly one child left
    # to free them, holding nothing else, and gone once they are freed.
    need_root()
    top = ctx.path("top")
    every = make_fanout_tree(top, 10, 3)
    deepest = every[-1]
    roads = (("a change, -s", ["-s"], "change"),
             ("a change", [], "change"),
             ("-t 0, -s", ["-s", "-t", "0"], None),
             ("-t 0", ["-t", "0"], None),
             ("the time limit, -s", ["-s", "-t", "100"], None),
             ("the top removed, -s", ["-s"], "remove"),
             ("the top removed", [], "remove"))
    for road, args, action in roads:
        if action == "remove" and not os.path.isdir(top):
            every = make_fanout_tree(top, 10, 3)
        run = InitRun(ctx, list(args) + ["-d", top])
        if action is not None:
            ctx.wait_armed(run, *(every if "-s" in args else every[:1]))
        if action == "change":
            write(os.path.join(deepest if "-s" in args else top, "new"))
        elif action == "remove":
            remove_tree(top)
        out, err = run.streams_end()
        check(out == b"" and err == b"", f"{road}: output {out!r} {err!r}")
        report = run.result()
        check(report["status"] == 0, f"{road}: status {report['status']}")
        check(report["orphans"] == 1 and report["reaped"] == 1,
              f"{road}: {report['orphans']} processes left to free the "
              f"watches, {report['reaped']} reaped, instead of one")
        check_left(road, report)
        if action == "change":
            os.remove(os.path.join(deepest if "-s" in args else top, "new"))


@case(wine=False)
def exit_closes_in_place_without_child(ctx):
    # Where a child cannot be made, or would never be reaped, or the process
    # is PID 1 itself and takes its namespace with it, tolvane frees the
    # watches itself: the same status, and no process or zombie left.
    need_root()
    need_unshare("-pf", "--mount-proc")
    top = ctx.path("top")
    make_fanout_tree(top, 10, 2)
    # The other user must reach the tree.
    for directory in (os.path.dirname(ctx.root), ctx.root):
        os.chmod(directory, 0o755)
    # The limit is set by root before the user is changed, and counts every
    # process of a user that owns none; LeakSanitizer would need a thread.
    for road, mode, prefix, env in (
            ("an init that never reaps", "deaf", (), None),
            ("no more processes (prlimit --nproc=1)", "reaps",
             ("prlimit", "--nproc=1", "--") + as_unused_user(),
             {"ASAN_OPTIONS": "detect_leaks=0"})):
        for args in (["-s", "-t", "0"], ["-t", "0"]):
            label = f"{road}, {' '.join(args)}"
            run = InitRun(ctx, args + ["-d", top], mode=mode, prefix=prefix,
                          env=env)
            out, err = run.streams_end()
            check(out == b"" and err == b"",
                  f"{label}: output {out!r} {err!r}")
            report = run.result()
            check(report["status"] == 0,
                  f"{label}: status {report['status']}")
            check(report["orphans"] == 0 and report["zombies"] == 0,
                  f"{label}: {report['orphans']} processes left, "
                  f"{report['zombies']} zombies")
    for args in (["-s", "-t", "0"], ["-t", "0"]):
        proc = ctx.start(*args, "-d", top,
                         prefix=("unshare", "-pf", "--mount-proc"))
        try:
            out, err = proc.communicate(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"as PID 1, {' '.join(args)}: it did not end")
        check(proc.returncode == 0 and out == b"" and err == b"",
              f"as PID 1, {' '.join(args)}: status {proc.returncode}, "
              f"{out!r} {err!r}")


@case(wine=False)
def run_waits_for_earlier_child_under_limit(ctx):
    # Under a watch limit of 1.2 times the tree, in a user namespace of its
    # own: while an earlier run's child still holds half the tree's
    # watches, a new run takes what room there is, waits for the rest
    # rather than failing, and ends as asked; then back-to-back runs, each
    # started while the last one's child may still free its watches, all
    # succeed.
    need_unshare("-Urpf", "--mount-proc")
    closer = ctx.helper("closer")
    top = ctx.path("top")
    every = make_fanout_tree(top, 10, 2)
    limit = len(every) * 12 // 10
    held = every[:len(every) // 2]
    proc = subprocess.Popen(
        ["unshare", "-Urpf", "--mount-proc", sys.executable,
         os.path.join(SCRIPTS, "limited.py"), ctx.program, top, str(limit),
         "6", closer] + held,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True)
    ctx.procs.append(proc)
    try:
        out, err = proc.communicate(timeout=4 * ARMED_DEADLINE)
    except subprocess.TimeoutExpired:
        raise Failure("the runs under the limit did not end")
    check(proc.returncode == 0, f"the driver failed: {err!r}")
    result = json.loads(out)
    check(result["closer"] == "armed", f"the holder of watches: {result}")
    check(result["waiting"] and result["room_taken"] == limit - len(held),
          f"the run did not wait at the limit: {result['room_taken']} "
          f"watches of {limit - len(held)}, {result['first']}")
    check(result["first"] == [0, ""],
          f"the run that waited: status and errors {result['first']}")
    for index, (status, said) in enumerate(result["runs"]):
        check(status == 0 and said == "",
              f"back-to-back run {index + 1}: status {status}, {said!r}")
