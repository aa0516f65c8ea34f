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
IDLE_IO = 3  # the idle I/O class of ioprio_get(2)


def check_left(road, report):
    """What the child held when tolvane had ended: the inotify instances
    (and the marks' fanotify one), its end of the socket to tolvane, the
    closer file, the root as its working directory, the lowest priority
    (as root, it may be given back), and the idle I/O class."""
    for child in report["left"]:
        check(child["comm"] == "tolvane-close",
              f"{road}: a process {child['comm']!r} was left")
        check(child["cwd"] == "/",
              f"{road}: the child's working directory is {child['cwd']}")
        held = [fd for fd in child["fds"]
                if fd not in ("anon_inode:inotify", "anon_inode:[fanotify]")
                and not fd.startswith(("socket:", "/tmp/tolvane-close."))]
        check(not held, f"{road}: the child held {held}")
        check(child["nice"] == 19 and child["policy"] == SCHED_IDLE,
              f"{road}: the child ran at nice {child['nice']}, policy "
              f"{child['policy']}")
        check(child["io"] in (-1, IDLE_IO),
              f"{road}: the child's I/O class is {child['io']}")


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
    # watches itself: the same status, and no process or zombie left. That
    # includes a pid namespace that sees the /proc of the one above, whose
    # PID 1 (here one that reaps) is not the reaper of the process.
    need_root()
    need_unshare("-pf", "--mount-proc")
    ctx.open_to_others()  # the other user must reach the tree
    top = ctx.path("top")
    make_fanout_tree(top, 10, 2)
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
        label = f"under /proc of the namespace above, {' '.join(args)}"
        run = InitRun(ctx, args + ["-d", top], prefix=(
            "unshare", "-pf", sys.executable,
            os.path.join(SCRIPTS, "unmounted_init.py")))
        out, err = run.streams_end()
        report = run.result()
        check(report["status"] == 0, f"{label}: status {report['status']}")
        try:
            inner = json.loads(out)
        except ValueError:
            raise Failure(f"{label}: {out!r} {err!r}")
        check(inner == {"status": 0, "zombies": 0, "left": 0},
              f"{label}: {inner}")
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


def run_held(ctx, phases, prefix=()):
    """tests/helpers/held.py in a user and pid namespace of its own, on a
    tree of 127 directories whose first subdirectory holds 63, under a
    limit of watches of 1.2 times the tree: what it printed, the room that
    the child leaves for a run, and the tree."""
    top = ctx.path("top")
    if not os.path.isdir(top):
        make_fanout_tree(top, 2, 6)
    every = [directory for directory, _, _ in os.walk(top)]
    sub = os.path.join(top, "d0")
    held = [d for d in every if d == sub or d.startswith(sub + os.sep)]
    limit = len(every) * 12 // 10
    half = every[:len(every) // 2]
    proc = subprocess.Popen(
        list(prefix) + ["unshare", "-Urpf", "--mount-proc", sys.executable,
                        os.path.join(SCRIPTS, "held.py"), ctx.program, top,
                        sub, str(len(held)), str(len(every)), str(limit),
                        ",".join(phases), ctx.helper("closer")] + half,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True)
    ctx.procs.append(proc)
    try:
        out, err = proc.communicate(timeout=6 * ARMED_DEADLINE)
    except subprocess.TimeoutExpired:
        raise Failure("the runs under the limit did not end")
    check(proc.returncode == 0, f"the driver failed: {err!r}")
    return json.loads(out), limit - len(held), top


@case(wine=False)
def run_waits_for_earlier_child_under_limit(ctx):
    # Under a watch limit of 1.2 times the tree, in a user namespace of its
    # own, while an earlier run's child still holds half the tree's
    # watches: a run with a time limit fails within it, and one with no
    # time left (-t 0) at once, without waiting; a run without one
    # takes what room there is, gives the child its own priority, sleeps
    # until the child has ended, and then arms and ends as asked; the same
    # with the one instance allowed held by the child. A process that only
    # has the child's name is not waited for. Back-to-back runs, each
    # started while the last one's child may still free its watches, all
    # succeed.
    need_unshare("-Urpf", "--mount-proc")
    result, room, top = run_held(
        ctx, ["bounded", "waits", "instances", "lookalike", "back_to_back"])
    failed = [1, f"Failed to monitor '{top}'\n"]
    for bound, outcome in zip(("300", "0"), result["bounded"]):
        check(outcome == failed,
              f"a run with -t {bound} while the child holds its watches: "
              f"{outcome}")
    check(result["room_taken"] == room,
          f"the run took {result['room_taken']} watches of {room}")
    # An ordinary user's child that went idle could not be given the
    # run's priority back, and a busy CPU would starve it.
    check(result["child"]["policy"] == 0 and result["child"]["nice"] == 0,
          f"the child of an ordinary user: {result['child']}")
    check(result["child"]["io"] in (None, IDLE_IO) and
          result["raised"]["io"] != IDLE_IO,
          f"the child's I/O class: {result['child']} before the run waited,"
          f" {result['raised']} once it did")
    check(result["running_looks"] <= 5,
          f"the waiting run was running at {result['running_looks']} of 20 "
          f"looks")
    for phase in ("waits", "instances"):
        check(result[phase] == [0, ""],
              f"{phase}: the run that waited ended with {result[phase]}")
    for (armed, outcome), held in zip(result["lookalike"],
                                      ("watches", "the one instance")):
        check(armed == "armed" and outcome == failed,
              f"beside a look-alike that holds {held}: {armed}, {outcome}")
    for index, outcome in enumerate(result["back_to_back"]):
        check(outcome == [0, ""],
              f"back-to-back run {index + 1}: {outcome}")


@case(wine=False)
def waiting_run_raises_idle_child(ctx):
    # Where the child may be given its priority back (RLIMIT_NICE allows
    # nice values down to 0), it frees the watches at the lowest priority
    # while nobody waits, and a run that meets the limit gives it its own.
    need_root()
    need_unshare("-Urpf", "--mount-proc")
    probe = subprocess.run(["prlimit", "--nice=20:20", "true"],
                           capture_output=True, timeout=EXIT_DEADLINE)
    if probe.returncode != 0:
        raise Skip("RLIMIT_NICE cannot be raised here: "
                   f"{probe.stderr.decode(errors='replace').strip()}")
    result, room, _ = run_held(ctx, ["waits"],
                               prefix=("prlimit", "--nice=20:20", "--"))
    check(result["child"]["policy"] == SCHED_IDLE and
          result["child"]["nice"] == 19,
          f"the child before the run waited: {result['child']}")
    check(result["raised"]["policy"] == 0 and result["raised"]["nice"] == 0,
          f"the child once the run waited: {result['raised']}")
    check(result["waits"] == [0, ""],
          f"the run that waited ended with {result['waits']}")


@case(wine=False)
def closers_of_other_namespaces(ctx):
    # The kernel charges watches to the user in the namespace they are made
    # in and to the owners of the namespaces above: a run waits for a
    # child in a namespace below that this user made, and a run in a
    # namespace below that sets no limit of its own waits for a child
    # above; where that namespace sets a limit of its own and meets it, it
    # fails without waiting for a child above, which cannot free it. A
    # child killed before its end leaves its closer file: a run at the
    # limit beside a process that is no child fails at once, and removes
    # the file.
    need_unshare("-Urpf", "--mount-proc")
    result, _, top = run_held(ctx, ["below", "above", "own_limit",
                                    "killed"])
    failed = [1, f"Failed to monitor '{top}'\n"]
    killed = result.pop("killed")
    if "nested" in result:
        raise Skip("no user namespace can be made inside one: "
                   f"{result['nested']}")
    for phase in ("below", "above"):
        check(result[phase] == [0, ""],
              f"{phase}: the run that waited ended with {result[phase]}")
    check(result["own_limit"] == failed,
          "a run below that meets its own namespace's limit, beside a "
          f"child above: {result['own_limit']}")
    left, armed, outcome, still = killed
    check(left and armed == "armed",
          f"the killed child left its file: {left}; the look-alike: {armed}")
    check(outcome == failed,
          f"beside the killed child's file: {outcome}")
    check(not still, "the killed child's file is still there after a run")
