"""Limits and neighbours: inotify, descriptor, thread and address-space
limits, other waits beside this one, and containers that refuse
unshare."""

import os
import signal
import subprocess
import sys
import time

from .harness import (ARMED_DEADLINE, EXIT_DEADLINE, Failure, SCRIPTS, Skip,
                      USAGE, as_unused_user, case, check, labelled, make_chain,
                      make_fanout_tree, make_wide_tree, need_root,
                      need_unshare, program_pid, read_text, write)
from .kernel import instances_watching, watch_count, watched_directories


@case(wine=False)
def inotify_limits_running_out(ctx):
    # In a user namespace of its own, the test may lower the kernel's
    # limits for tolvane alone. Too few watches fail the whole watch, never
    # leaving part of the tree unwatched; too few instances for a walker on
    # each CPU only make the walk use fewer, and none at all fails. (In a
    # user namespace root may have no marks: the walk is taken.) With a pid
    # namespace and a /proc of its own where it may, so that the closing
    # children of other runs on the machine, for which a walk out of
    # watches waits, are not seen: their watches count against other
    # limits than these.
    need_unshare("-Ur")
    isolated = ("-Urpf", "--mount-proc")
    try:
        need_unshare(*isolated)
    except Skip as e:
        print(f"in the host's pid namespace: {e}")
        isolated = ("-Ur",)
    make_wide_tree(ctx, 40)
    every = [ctx.root] + [ctx.path(f"a{i % 7}", f"b{i}") for i in range(40)]
    for setting, value, fails in (("max_inotify_watches", 10, True),
                                  ("max_inotify_watches", 1, True),
                                  ("max_inotify_instances", 0, True),
                                  ("max_inotify_instances", 1, False),
                                  ("max_inotify_instances", 2, False)):
        script = (f'echo {value} > /proc/sys/user/{setting} && '
                  f'exec "$@"')
        proc = ctx.start("-s", "-d", ctx.root,
                         prefix=("unshare", *isolated, "sh", "-c", script,
                                 "sh"))
        # With -f, unshare's child is the program.
        proc.traced = "-Urpf" in isolated
        if not fails:
            with labelled(f"{setting}={value}"):
                ctx.wait_armed(proc, *every)
                write(ctx.path("a3", "b10", f"new{value}"))
                ctx.expect_exit(proc)
            continue
        try:
            out, err = proc.communicate(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"{setting}={value}: tolvane did not end")
        check(proc.returncode == 1,
              f"{setting}={value}: status {proc.returncode}, {err!r}")
        check(err == f"Failed to monitor '{ctx.root}'\n".encode(),
              f"{setting}={value}: error output {err!r}")


@case(wine=False)
def instances_follow_tree_size(ctx):
    # A small tree is walked by one walker with one instance, a middle one
    # with a few; none that is held while waiting is empty.
    ctx.force_walk()  # a case of the walk itself
    small = make_fanout_tree(ctx.path("small"), 2, 1)
    middle = make_fanout_tree(ctx.path("middle"), 10, 3)
    for label, every, most in (("3 directories", small, 1),
                               ("1,111 directories", middle, 3)):
        for args in (["-s"], []):
            proc = ctx.start("-d", every[0], *args)
            with labelled(f"{label} {args}"):
                ctx.wait_armed(proc, *(every if args else every[:1]))
                ctx.expect_outside_tree(proc)
                counts = instances_watching(proc.pid)
                check(0 < len(counts) <= (most if args else 1),
                      f"{len(counts)} instances held")
                check(0 not in counts, f"an empty instance is held: "
                      f"{counts}")
                write(os.path.join(every[-1] if args else every[0], "new"))
                ctx.expect_exit(proc)


@case(wine=False)
def twenty_waits_leave_instances_to_others(ctx):
    ctx.force_walk()  # a case of the walk itself
    need_unshare("-Ur")
    every = make_fanout_tree(ctx.path("tree"), 10, 3)
    result = subprocess.run(
        ["unshare", "-Ur", sys.executable,
         os.path.join(SCRIPTS, "neighbours.py"), ctx.program, every[0],
         every[-1]],
        capture_output=True, timeout=60)
    out = result.stdout.decode(errors="replace").strip()
    check(result.returncode == 0 and out == "failed=[] one_more=True",
          f"status {result.returncode}: {out!r} "
          f"{result.stderr.decode(errors='replace')[-300:]!r}")


@case(wine=False)
def descriptor_limit_one_walker_lives_with(ctx):
    # Chains 60 deep: one walker needs a descriptor for each level it has
    # open, several walkers need several chains' worth. Under a limit that
    # one walker lives with, the walk arms the whole tree; under one that
    # it does not, the watch fails with the line.
    ctx.force_walk()  # a case of the walk itself
    chains = [ctx.path("tree", f"c{i}", *(["d"] * 59)) for i in range(24)]
    for chain in chains:
        os.makedirs(chain)
    every = [ctx.path("tree")]
    for i in range(24):
        every += [ctx.path("tree", f"c{i}", *(["d"] * depth))
                  for depth in range(60)]
    limit = ("prlimit", "--nofile=80:80", "--")
    proc = ctx.start("-s", "-d", ctx.path("tree"), prefix=limit)
    ctx.wait_armed(proc, *every)
    write(os.path.join(chains[-1], "new"))
    ctx.expect_exit(proc)
    proc = ctx.start("-s", "-d", ctx.path("tree"),
                     prefix=("prlimit", "--nofile=40:40", "--"))
    try:
        out, err = proc.communicate(timeout=EXIT_DEADLINE)
    except subprocess.TimeoutExpired:
        raise Failure("tolvane did not end under too low a limit")
    check(proc.returncode == 1 and
          err == f"Failed to monitor '{ctx.path('tree')}'\n".encode(),
          f"too low a limit: status {proc.returncode}, {err!r}")


@case(wine=False)
def restart_keeps_first_walks_changes(ctx):
    # 60 chains 40 deep under a limit of 100 descriptors: several walkers
    # run out, and the walk starts again with one, which lives with it. A
    # file made in the top as soon as its watch is seen, mostly during the
    # first walk, ends the wait, whether the walk started again before it
    # or after; ten runs.
    ctx.force_walk()  # a case of the walk itself
    if len(os.sched_getaffinity(0)) < 2:
        raise Skip("on one CPU one walker walks, and never starts again")
    top = ctx.path("tree")
    for i in range(60):
        os.makedirs(os.path.join(top, f"c{i}", *(["d"] * 39)))
    for run in range(10):
        proc = ctx.start("-s", "-d", top, "-t", "60000",
                         prefix=("prlimit", "--nofile=100:100", "--"))
        with labelled(f"run {run}", then=ctx.finish):
            ctx.wait_armed(proc, top)
            write(os.path.join(top, f"new{run}"))
            ctx.expect_exit(proc)
    # Once the second walk is done, the first walk's instances are closed:
    # each directory is watched once, not once in each walk.
    directories = 1 + 60 * 40
    proc = ctx.start("-s", "-d", top, "-t", "60000",
                     prefix=("prlimit", "--nofile=100:100", "--"))
    with labelled("after the walk started again, the first walk's watches "
                  f"are not all let go: {directories} directories",
                  then=ctx.finish):
        ctx.wait_armed(proc, top)
        ctx.wait_until(proc, lambda: watch_count(program_pid(proc)) ==
                       directories)
        write(os.path.join(top, "settled"))
        ctx.expect_exit(proc)
    # At the tightest limit that one walker alone lives with (found by
    # trying, on one CPU), the walk on every CPU starts again too, and the
    # second walk, which then also holds the first walk's instances, lets
    # go of those that hold no event rather than fail.
    cpu = str(min(os.sched_getaffinity(0)))

    def arms(limit, *around):
        proc = ctx.start("-s", "-d", top, "-t", "0", prefix=(
            *around, "prlimit", f"--nofile={limit}:{limit}", "--"))
        try:
            proc.communicate(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"under a limit of {limit}, -t 0 did not end")
        return proc.returncode == 0

    low, high = 40, 100  # fails, arms
    check(arms(high, "taskset", "-c", cpu), "one walker failed at 100")
    while high - low > 1:
        middle = (low + high) // 2
        if arms(middle, "taskset", "-c", cpu):
            high = middle
        else:
            low = middle
    check(arms(high), f"the walk on every CPU failed at {high} descriptors, "
          "which one walker lives with")
    # Nor when the kernel's limits (in a user namespace of its own) leave
    # no room for both walks' instances, or watches, at once: two
    # instances for the user, or watches for the tree and a few more.
    need_unshare("-Ur")
    for setting, value, limit in (("max_inotify_instances", 2, 70),
                                  ("max_inotify_watches", 2401 + 40, 100)):
        script = f'echo {value} > /proc/sys/user/{setting} && exec "$@"'
        check(arms(limit, "unshare", "-Ur", "sh", "-c", script, "sh"),
              f"{setting}={value}: the walk failed under {limit} "
              "descriptors")


def child_of(proc):
    """The process that proc (unshare --fork) made, once it is there."""
    deadline = time.monotonic() + ARMED_DEADLINE
    while time.monotonic() < deadline:
        children = read_text(f"/proc/{proc.pid}/task/{proc.pid}/children"
                             ).split()
        if children:
            return int(children[0])
        check(proc.poll() is None, f"{proc.args[0]} ended with status "
              f"{proc.returncode}")
        time.sleep(0.005)
    raise Failure(f"{proc.args[0]} made no process in time")


def hide_proc(holder):
    """Makes holder (unshare -m --pid --fork --mount-proc, sleeping) ready:
    a mount namespace whose /proc shows none of the processes outside its
    pid namespace. Returns the name of that mount namespace."""
    child = child_of(holder)
    # /proc is mounted before sleep runs.
    deadline = time.monotonic() + ARMED_DEADLINE
    while read_text(f"/proc/{child}/comm").strip() != "sleep":
        check(time.monotonic() < deadline, "the namespace was not made")
        time.sleep(0.005)
    return f"/proc/{child}/ns/mnt"


@case(wine=False)
def walk_without_unshare(ctx):
    # A container's seccomp profile refuses unshare(2). The walk still uses
    # several walkers, every directory is watched, no thread keeps a
    # working directory in the tree, and a change ends the wait. So also in
    # a pid namespace, with a /proc of its own or with the host's, whose
    # numbers are not the namespace's getpid() and gettid(). Where /proc
    # does not show the process at all (that of another pid namespace), one
    # walker walks the whole tree in a working directory of its own.
    ctx.force_walk()  # a case of the walk itself
    if not ctx.no_unshare:
        raise Skip("the refuse helper was not given")
    every = make_fanout_tree(ctx.path("tree"), 12, 3)
    several = len(os.sched_getaffinity(0)) > 1
    rows = [("every CPU", (), False, several),
            ("taskset -c 0,1", ("taskset", "-c", "0,1"), False, several)]
    for label, flags in (("a pid namespace with the host's /proc",
                          ("--pid", "--fork")),
                         ("a pid namespace with its own /proc",
                          ("-m", "--pid", "--fork", "--mount-proc"))):
        try:
            need_unshare(*flags)
        except Skip as e:
            print(f"{label} left out: {e}")
            continue
        rows.append((label, ("unshare", *flags), True, several))
    # The namespace that hides the process is made as the row of a /proc of
    # its own is (which a chroot, whose / is no mount point, refuses).
    own_proc = rows[-1][0] == "a pid namespace with its own /proc"
    holder = None
    try:
        if ctx.sanitizer and own_proc:
            print("a /proc that does not show the process left out: "
                  f"{ctx.sanitizer} reads the program's own in /proc")
        elif own_proc:
            holder = subprocess.Popen(
                ["unshare", "-m", "--pid", "--fork", "--mount-proc",
                 "--kill-child", "sleep", "120"], stdin=subprocess.DEVNULL)
            rows.append(("a /proc that does not show the process",
                         ("nsenter", f"--mount={hide_proc(holder)}"), False,
                         False))
        walk_in_each(ctx, every, rows)
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()


def walk_in_each(ctx, every, rows):
    for row, (label, around, forks, walkers) in enumerate(rows):
        if around[:1] == ("taskset",):
            prefix = ctx.no_unshare + around
        else:
            prefix = around + ctx.no_unshare
        # Whether a second walker joins before the first is done depends on
        # when the machine runs it: on a busy one, a few runs may take it.
        for attempt in range(3):
            proc = ctx.start("-s", "-d", ctx.path("tree"), prefix=prefix)
            # unshare's child watches, as strace's does.
            proc.traced = forks
            with labelled(label, then=ctx.finish):
                ctx.wait_armed(proc, *every)
                ctx.expect_outside_tree(proc)
                counts = instances_watching(program_pid(proc))
                check(0 not in counts, f"an empty instance is held: {counts}")
                joined = len(counts) > 1
                if not walkers:
                    check(len(counts) == 1, f"{len(counts)} instances held")
                elif not joined:
                    check(attempt < 2, "one instance held, in 3 runs")
                write(os.path.join(every[-1], f"new{row}.{attempt}"))
                ctx.expect_exit(proc)
            if joined or not walkers:
                break


# unshare(0), which changes nothing, in machine code of x86-64 through each
# of the kernel's entries there, returning what the call gave: x86-64's own
# (mov eax, 272; xor edi, edi; syscall; ret), x32's (the same number with
# bit 30 set) and i386's (push rbx; mov eax, 310; xor ebx, ebx; int 0x80;
# pop rbx; ret).
UNSHARE_ENTRIES = (("x86-64", "b8 10 01 00 00 31 ff 0f 05 c3", "refused"),
                   ("x32", "b8 10 01 00 40 31 ff 0f 05 c3", "refused"),
                   ("i386 through int 0x80",
                    "53 b8 36 01 00 00 31 db cd 80 5b c3", "killed"))
# Runs the machine code given in hex and prints what it returns.
CALL_CODE = """import ctypes, mmap, sys
code = bytes.fromhex(sys.argv[1])
page = mmap.mmap(-1, len(code),
                 prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
page.write(code)
call = ctypes.CFUNCTYPE(ctypes.c_int)(
    ctypes.addressof(ctypes.c_char.from_buffer(page)))
print(call())
"""


@case(wine=False)
def refuse_helper_at_every_entry(ctx):
    # The helper's filter refuses unshare whichever entry of the kernel it
    # comes through: x86-64's and x32's with EPERM (-1), i386's, whose
    # numbers the build does not know, by killing the process (SIGSYS).
    # Each entry is tried without the helper first: an entry the kernel
    # does not have (i386's where its emulation is off) is left out.
    if not ctx.refuse:
        raise Skip("the refuse helper was not given")
    if os.uname().machine != "x86_64":
        raise Skip(f"machine code of x86-64, on {os.uname().machine}")

    def call(prefix, code):
        return subprocess.run([*prefix, sys.executable, "-c", CALL_CODE, code],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=EXIT_DEADLINE)

    for label, code, fate in UNSHARE_ENTRIES:
        free = call((), code)
        if free.returncode != 0 or free.stdout.strip() == "-1":
            print(f"{label} left out: without the helper, status "
                  f"{free.returncode}, {free.stdout.strip()!r}")
            continue
        result = call((ctx.refuse, "unshare"), code)
        seen = (f"{label}: status {result.returncode}, gave "
                f"{result.stdout.strip()!r} {result.stderr.strip()!r}")
        if fate == "killed":
            check(result.returncode == -signal.SIGSYS, f"{seen}, not SIGSYS")
        else:
            check(result.returncode == 0 and result.stdout.strip() == "-1",
                  f"{seen}, not refused")


@case(wine=False)
def address_space_limit(ctx):
    # Under ulimit -v of 16 MiB, as batch systems set it: the help, a plain
    # wait and subtree waits run; a walker that cannot have its memory is
    # left out, never a crash.
    ctx.force_walk()  # a case of the walk itself
    if ctx.sanitizer:
        raise Skip(f"{ctx.sanitizer}'s shadow memory needs more address "
                   "space than the limit")
    limit = ("prlimit", f"--as={16 << 20}", "--")
    proc = ctx.start("--help", prefix=limit)
    out, err = proc.communicate(timeout=EXIT_DEADLINE)
    check(proc.returncode == 0 and out.splitlines() == USAGE,
          f"--help: status {proc.returncode}, {err!r}")
    every = make_fanout_tree(ctx.path("tree"), 12, 3)
    for args, watched in (([], every[:1]), (["-s"], every[:13]),
                          (["-s"], every)):
        proc = ctx.start("-d", every[0], *args, prefix=limit)
        with labelled(f"{args}"):
            ctx.wait_armed(proc, *watched)
            write(os.path.join(watched[-1], "new"))
            ctx.expect_exit(proc)
        os.remove(os.path.join(watched[-1], "new"))


@case(wine=False)
def thread_limit_walks_on(ctx):
    # With no thread to be had (a limit of one process for the user), the
    # walk goes on in the one thread it has, and -t still ends it.
    need_root()
    ctx.open_to_others()
    every = make_fanout_tree(ctx.path("tree"), 12, 3)
    # The limit set by root before the user is changed: that user may then
    # still run the program, and have no second thread.
    # A user id that owns no process: the limit counts them all.
    other_user = ("prlimit", "--nproc=1", "--") + as_unused_user()
    # LeakSanitizer needs a thread of its own to look for leaks.
    lsan = {"ASAN_OPTIONS": "detect_leaks=0"}
    proc = ctx.start("-s", "-d", every[0], "-t", "1500",
                     prefix=other_user, env=lsan)
    try:
        out, err = proc.communicate(timeout=EXIT_DEADLINE)
    except subprocess.TimeoutExpired:
        raise Failure("-t 1500 did not end the wait")
    check(proc.returncode == 0 and err == b"",
          f"status {proc.returncode}, {err!r}")
    proc = ctx.start("-s", "-d", every[0], prefix=other_user, env=lsan)
    ctx.wait_armed(proc, *every)
    write(os.path.join(every[-1], "new"))
    ctx.expect_exit(proc)


@case(wine=False)
def walkers_without_instances_give_work_back(ctx):
    # With one inotify instance for the user (a user namespace of its
    # own), each walker that joins cannot make its own, and gives back the
    # directory it was handed rather than drop it. 1,900 directories are
    # enough for walkers to join and be handed work; once armed, every one
    # is watched, in the one instance, run after run.
    ctx.force_walk()  # a case of the walk itself
    need_unshare("-Ur")
    make_wide_tree(ctx, 1900)
    every = [ctx.root] + [ctx.path(f"a{i}") for i in range(7)] + \
        [ctx.path(f"a{i % 7}", f"b{i}") for i in range(1900)]
    expected = {(st.st_dev, st.st_ino) for st in map(os.stat, every)}
    script = 'echo 1 > /proc/sys/user/max_inotify_instances && exec "$@"'
    for run in range(6):
        proc = ctx.start("-s", "-d", ctx.root, "-t", "60000",
                         cwd=os.path.dirname(ctx.root),
                         prefix=("unshare", "-Ur", "sh", "-c", script, "sh"))
        with labelled(f"run {run}", then=ctx.finish):
            ctx.expect_outside_tree(proc)  # armed
            watched = watched_directories(proc.pid)
            check(watched == expected,
                  f"{len(expected - watched)} of {len(expected)} "
                  f"directories unwatched, {len(watched - expected)} others "
                  "watched")
            if run == 5:
                write(ctx.path(f"a{1899 % 7}", "b1899", "new"))
                ctx.expect_exit(proc)


@case(wine=False)
def soft_descriptor_limit_raised(ctx):
    # A soft limit of descriptors below the hard one, as shells and
    # service managers set it (1,024 of 20,000): the walk raises it to the
    # hard one before it starts, and one walker (one CPU) holding a chain
    # 1,024 directories deep open arms the whole of it.
    ctx.force_walk()  # a case of the walk itself
    need_root()  # to raise the hard limit above the runner's own
    every = make_chain(ctx.path("chain"), 1024)
    proc = ctx.start("-s", "-d", every[0],
                     prefix=("taskset", "-c", "0", "prlimit",
                             "--nofile=1024:20000", "--"))
    ctx.wait_armed(proc, every[0], every[-1])
    write(os.path.join(every[-1], "new"))
    ctx.expect_exit(proc)
