"""The subtree and its walk on Linux: every directory below the top
watched, symbolic links, bind-mount loops, nested mounts, directories
that vanish or may not be read while the walk runs."""

import os
import shutil
import subprocess
import time

from .harness import (ARMED_DEADLINE, EXIT_DEADLINE, Failure, Skip, append,
                      as_unused_user, case, check, expect_failure, labelled,
                      make_chain, make_fanout_tree, make_tree, make_wide_tree,
                      need_root, need_strace, need_unshare, own_proc_prefix,
                      tree_dirs, write)
from .kernel import watched_directories


@case()
def without_subtree_changes_below_are_not_seen(ctx):
    make_tree(ctx)
    proc = ctx.start()
    ctx.wait_armed(proc)
    write(ctx.path("sub", "new"))
    write(ctx.path("sub", "deep", "deepfile"), b"changed")
    os.mkdir(ctx.path("sub", "deep", "newdir"))
    ctx.expect_running(proc)
    write(ctx.path("new"))
    ctx.expect_exit(proc)


def subtree_change(ctx, change):
    make_tree(ctx)
    proc = ctx.start("-s")
    ctx.wait_armed(proc, *tree_dirs(ctx))
    change()
    if ctx.wine:
        # Wine 8's own limit: it watches the top directory only, although
        # the program asks for the subtree (see wine_call). A change at the
        # top still ends the wait.
        ctx.expect_running(proc)
        write(ctx.path("top-level"))
    ctx.expect_exit(proc)


@case(subtree=True)
def subtree_create_in_subdirectory(ctx):
    subtree_change(ctx, lambda: write(ctx.path("sub", "new")))


@case(subtree=True)
def subtree_create_deep(ctx):
    subtree_change(ctx, lambda: os.mkdir(ctx.path("sub", "deep", "newdir")))


@case(subtree=True)
def subtree_write_deep(ctx):
    subtree_change(ctx, lambda: append(ctx.path("sub", "deep", "deepfile")))


@case(subtree=True)
def subtree_delete_deep(ctx):
    subtree_change(ctx, lambda: os.remove(ctx.path("sub", "deep", "deepfile")))


@case(wine=False, subtree=True)
def subtree_symlinks_not_followed(ctx):
    make_tree(ctx)
    outside = ctx.root + ".outside"
    os.mkdir(outside)
    try:
        os.symlink(outside, ctx.path("sub", "out"))
        os.symlink(ctx.root, ctx.path("sub", "deep", "loop"))
        proc = ctx.start("-s")
        ctx.wait_armed(proc, *tree_dirs(ctx))
        check(os.stat(outside).st_ino not in ctx.watched_inodes(proc),
              "the walk followed a symbolic link")
        write(os.path.join(outside, "new"))
        ctx.expect_running(proc)
        write(ctx.path("sub", "deep", "new"))
        ctx.expect_exit(proc)
    finally:
        shutil.rmtree(outside)


@case(wine=False, subtree=True)
def bind_mount_loop(ctx):
    # The tree mounted inside itself, once, twice and sixty times, in a
    # mount namespace of the test's own; on every CPU and on one, where
    # the one walker meets the top again in its own instance.
    need_root()
    need_unshare("-m")
    make_tree(ctx)
    # Enough directories for several walkers, and mounts spread over them,
    # so that each walker meets the top again.
    wide = make_fanout_tree(ctx.path("wide"), 12, 3)
    script = ('top=$1; shift; while [ "$1" != -- ]; do '
              'mount --bind "$top" "$top/$1" || exit 1; shift; done; '
              'shift; exec "$@"')

    def loop(i):
        if i == 0:
            return os.path.join("sub", "deep", "loop0")
        return os.path.join("wide", f"d{i % 12}", f"d{i * 7 % 12}",
                            f"loop{i}")

    for count, runs in ((1, 5), (2, 10), (60, 20)):
        loops = [loop(i) for i in range(count)]
        for where in loops:
            os.makedirs(ctx.path(where), exist_ok=True)
        # Through each mount the walk meets the top again, and must not
        # read it a second time: below the copy it would find the
        # directory that the mount hides in the original, and watch it.
        hidden = {os.stat(ctx.path(where)).st_ino for where in loops}
        expected = {os.stat(d).st_ino for d in tree_dirs(ctx) + tuple(wide)}
        for run in range(runs):
            cpus = ("taskset", "-c", "0") if run % 2 else ()
            label = f"{count} mounts, run {run}{' on one CPU' if cpus else ''}"
            proc = ctx.start("-s", "-d", ctx.root,
                             prefix=("unshare", "-m", "sh", "-c", script,
                                     "sh", ctx.root, *loops, "--") + cpus)
            with labelled(label, then=lambda: (os.chmod(ctx.root, 0o755),
                                                ctx.finish())):
                ctx.wait_armed(proc, *tree_dirs(ctx), *wide)
                if ctx.road == "walk":
                    watched = ctx.watched_inodes(proc)
                    check(not watched & hidden,
                          "the walk read a bind-mounted copy")
                    check(watched == expected, f"watched {len(watched)} "
                          f"directories, expected {len(expected)}")
                # Meeting the top again must neither end the wait nor make
                # the top's own attributes count.
                os.chmod(ctx.root, 0o700)
                ctx.expect_running(proc)
                write(ctx.path(f"new{run}"))
                ctx.expect_exit(proc)


@case(wine=False)
def every_directory_watched_under_hand_overs(ctx):
    # Shapes that make walkers hand work to each other: a deep chain, a
    # comb, one directory of 20,000 subdirectories, a lopsided tree. Once
    # armed, the watches of all the process's instances are exactly the
    # tree's directories, on two CPUs and on all of them, run after run.
    ctx.force_walk()  # a case of the walk itself
    shapes = {
        "chain": make_chain(ctx.path("chain"), 1000),
        "comb": make_chain(ctx.path("comb"), 300, 8),
        "lopsided": (make_fanout_tree(ctx.path("lopsided"), 12, 3) +
                     make_chain(ctx.path("lopsided", "d0", "deep"), 600, 2)),
    }
    wide = ctx.path("wide")
    os.mkdir(wide)
    shapes["wide"] = [wide]
    for i in range(20000):
        shapes["wide"].append(os.path.join(wide, f"w{i}"))
        os.mkdir(shapes["wide"][-1])
    cpus = len(os.sched_getaffinity(0))
    for name, every in shapes.items():
        expected = {(st.st_dev, st.st_ino) for st in map(os.stat, every)}
        for run in range(10):
            pin = ("taskset", "-c", "0,1") if run % 2 and cpus > 2 else ()
            proc = ctx.start("-s", "-d", every[0], "-t", "60000", prefix=pin)
            with labelled(f"{name}, run {run}"
                          f"{' on two CPUs' if pin else ''}", then=ctx.finish):
                ctx.expect_outside_tree(proc)  # armed
                watched = watched_directories(proc.pid)
                missing = len(expected - watched)
                check(not missing and watched == expected,
                      f"{missing} of {len(expected)} directories unwatched, "
                      f"{len(watched - expected)} others watched")


@case(wine=False)
def nested_mounts_with_the_same_inode_numbers(ctx):
    # Two tmpfs mounts, one inside the other, below the top: both roots
    # have the same inode number on different devices, which is no loop.
    # Nor is it where the top is the outer mount's root itself, whose
    # inode number the inner one's repeats: the inner mount is read too.
    ctx.force_walk()  # a case of the walk itself
    need_root()
    need_unshare("-m")
    outer = ctx.path("outer")
    script = ('t=$1; shift; mount -t tmpfs a "$t/outer" && '
              'mkdir "$t/outer/inner" && mount -t tmpfs b "$t/outer/inner" '
              '&& mkdir -p "$t/outer/inner/x/y" && exec "$@"')
    os.mkdir(outer)
    for top, count in ((ctx.root, 5), (outer, 4)):
        proc = ctx.start("-s", "-d", top,
                         prefix=("unshare", "-m", "sh", "-c", script, "sh",
                                 ctx.root))
        with labelled(f"-d {os.path.relpath(top, ctx.root)}", then=ctx.finish):
            # The mounts are in tolvane's own namespace: count its watches,
            # each a device and an inode.
            deadline = time.monotonic() + ARMED_DEADLINE
            while len(watched_directories(proc.pid)) < count:
                check(time.monotonic() < deadline and proc.poll() is None,
                      f"watched {len(watched_directories(proc.pid))} of "
                      f"{count} directories")
                time.sleep(0.01)
            subprocess.run(["nsenter", "-t", str(proc.pid), "-m", "touch",
                            os.path.join(outer, "inner", "x", "y", "new")],
                           check=True, timeout=EXIT_DEADLINE)
            ctx.expect_exit(proc)


@case(wine=False)
def top_listed_but_not_searched(ctx):
    # A root-owned directory of mode 0444, watched by another user: it may
    # be listed, not searched, and is still watched.
    need_root()
    ctx.open_to_others()
    top = ctx.path("top")
    os.makedirs(os.path.join(top, "sub"))
    os.chmod(top, 0o444)
    other_user = as_unused_user()
    try:
        for args in ([], ["-s"]):
            proc = ctx.start("-d", top, *args, prefix=other_user)
            with labelled(f"{args}"):
                ctx.wait_armed(proc, top)
                write(os.path.join(top, f"new{len(args)}"))
                ctx.expect_exit(proc)
    finally:
        os.chmod(top, 0o755)


@case(wine=False)
def unreadable_subdirectory_passed_over(ctx):
    need_root()
    ctx.open_to_others()
    make_tree(ctx)
    # Each is passed over: not readable at all, searchable but not
    # listable, and listable but not searchable.
    for locked, mode in (("locked", 0o000), ("unlisted", 0o311),
                         ("unsearchable", 0o444)):
        os.makedirs(ctx.path("sub", locked, "inner"))
        os.chmod(ctx.path("sub", locked), mode)
    other_user = as_unused_user()
    proc = ctx.start("-s", prefix=other_user)
    try:
        ctx.wait_armed(proc, *tree_dirs(ctx))
        write(ctx.path("sub", "deep", "new"))
        ctx.expect_exit(proc)
    finally:
        for locked in ("locked", "unlisted", "unsearchable"):
            os.chmod(ctx.path("sub", locked), 0o755)


@case(wine=False)
def walk_errors_pass_over_one_directory(ctx):
    # The errors that mean a directory vanished, was replaced by a file, may
    # not be read or is a link, made to happen (by strace) on the third
    # watch: one of sub's two subdirectories. That one is passed over and
    # the rest of the tree is watched. strace counts each thread's calls
    # apart, so the walk runs on one CPU, in one thread.
    ctx.force_walk()  # a case of the walk itself
    need_strace()
    make_tree(ctx)
    deep = {ctx.path("sub", "deep")}
    git = {ctx.path("sub", ".git"), ctx.path("sub", ".git", "hooks")}
    whole = set(tree_dirs(ctx))
    expected = [{os.stat(d).st_ino for d in whole - gone}
                for gone in (deep, git)]
    for error in ("ENOTDIR", "ENOENT", "EACCES", "ELOOP", "EPERM"):
        proc = ctx.start(
            "-s", prefix=("taskset", "-c", "0",
                          "strace", "-f", "-qq", "-o", "/dev/null",
                          "-e", "trace=inotify_add_watch",
                          "-e", f"inject=inotify_add_watch:error={error}"
                          ":when=3", "--"),
            # LeakSanitizer cannot run under ptrace.
            env={"ASAN_OPTIONS": "detect_leaks=0"})
        proc.traced = True
        with labelled(f"{error} on one directory"):
            ctx.wait_watching(proc, lambda inodes: inodes in expected)
            ctx.expect_running(proc)
            write(ctx.path("sub", f"new-{error}"))
            ctx.expect_exit(proc)


@case(wine=False)
def proc_tasks_vanishing_during_walk(ctx):
    # /proc while processes come and go: a task that exits while the walk
    # reads its directories takes them with it, whatever error says so
    # (ENOENT; ESRCH once it is reaped; EINVAL from a zombie's net
    # listing). Each is passed over: twenty runs of -s -t 0 end with status
    # 0. The same errors on directories that are still there are real
    # failures: made to happen by strace in a local tree, they fail the
    # watch with the line.
    ctx.force_walk()  # a case of the walk itself
    # Short processes that come and go, forty at a time, each a zombie for
    # a moment before it is reaped.
    churn = subprocess.Popen([ctx.helper("churn"), "120"])
    try:
        for run in range(20):
            status, out, err = ctx.run("-s", "-d", "/proc", "-t", "0")
            check(status == 0 and err == b"",
                  f"run {run}: status {status}, error output {err!r}")
    finally:
        churn.kill()
        churn.wait()
    need_strace()
    make_tree(ctx)
    # In a pid namespace with a /proc of its own where it may, so that the
    # closing children of other runs on the machine, for which a walk out
    # of watches waits, are not seen.
    try:
        isolated = own_proc_prefix()
    except Skip as e:
        print(f"in the host's pid namespace: {e}")
        isolated = ()
    for call, error in (("getdents64", "EINVAL"), ("getdents64", "ESTALE"),
                        ("inotify_add_watch", "EINVAL"),
                        ("inotify_add_watch", "ENOSPC"),
                        ("fchdir", "EINVAL")):
        # Out of watches, the walk tries again while another run's closer
        # frees its own, as there may be one on a busy machine: the third
        # call and every one after it fail.
        when = "3+" if error == "ENOSPC" else "3"
        proc = ctx.start(
            "-s", "-t", "0",
            prefix=isolated + (
                    "taskset", "-c", "0",
                    "strace", "-f", "-qq", "-o", "/dev/null",
                    "-e", f"trace={call}",
                    "-e", f"inject={call}:error={error}:when={when}",
                    "--"),
            # LeakSanitizer cannot run under ptrace.
            env={"ASAN_OPTIONS": "detect_leaks=0"})
        try:
            out, err = proc.communicate(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"{error} from {call}: tolvane did not end")
        check(proc.returncode == 1 and
              err == f"Failed to monitor '{ctx.root}'\n".encode(),
              f"{error} from {call} on a directory still there: status "
              f"{proc.returncode}, error output {err!r}")


@case(wine=False, subtree=True)
def directories_churning_during_walk(ctx):
    # A stress case: which errors the walk meets varies from run to run.
    # The deterministic cases above carry each guarantee.
    import threading
    make_wide_tree(ctx, 2000)
    stop = threading.Event()

    def churn():
        n = 0
        while not stop.is_set():
            path = ctx.path(f"a{n % 7}", f"churn{n % 50}")
            try:
                os.makedirs(os.path.join(path, "x", "y"))
                shutil.rmtree(path)
                write(path)
                os.remove(path)
            except OSError:
                pass
            n += 1

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for round_ in range(20):
            status, out, err = ctx.run("-s")
            check(status == 0 and err == b"",
                  f"round {round_}: status {status}, error output {err!r}")
    finally:
        stop.set()
        worker.join()
    proc = ctx.start("-s")
    ctx.wait_armed(proc, ctx.root, ctx.path("a3"), ctx.path("a3", "b10"))
    write(ctx.path("a3", "b10", "new"))
    ctx.expect_exit(proc)


@case(wine=False)
def tree_deeper_than_walk_refused(ctx):
    # 1024 directories below the top is the documented limit. Past it the
    # walk fails, rather than leave the rest of the tree unwatched.
    ctx.force_walk()  # a case of the walk itself
    subprocess.run(["mkdir", "-p", ctx.path("over", *(["d"] * 1025))],
                   check=True)
    expect_failure(ctx, ["-s", "-d", "over"], b"Failed to monitor 'over'")
    deepest = ctx.path("limit", *(["d"] * 1024))
    subprocess.run(["mkdir", "-p", deepest], check=True)
    proc = ctx.start("-s", "-d", "limit")
    ctx.wait_armed(proc, deepest)
    write(os.path.join(deepest, "new"))
    ctx.expect_exit(proc)


@case(subtree=True)
def directory_attributes_below_the_top(ctx):
    # A directory's own attributes below the top are a change of the tree
    # (the top's own are not): its mode, its owner where the user may give
    # it, its times, an extended attribute.
    make_tree(ctx)
    deep = ctx.path("sub", "deep")
    changes = [("mode", lambda: os.chmod(deep, 0o700)),
               ("times", lambda: os.utime(ctx.path("sub"), (1000000, 1000000)))]
    if not ctx.wine:
        changes += [("owner", lambda: os.chown(deep, os.getuid(), os.getgid())),
                    ("extended attribute", lambda: os.setxattr(
                        ctx.path("sub", ".git"), "user.tolvane", b"1"))]
    for label, change in changes:
        proc = ctx.start("-s")
        with labelled(label, then=ctx.finish):
            ctx.wait_armed(proc, *tree_dirs(ctx))
            os.chmod(ctx.root, 0o750)
            ctx.expect_running(proc, why="after the top's own mode changed")
            change()
            if ctx.wine:
                # Wine 8 watches the top alone (see subtree_change).
                write(ctx.path("top-level"))
            ctx.expect_exit(proc)
