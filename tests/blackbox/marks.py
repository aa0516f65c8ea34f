"""The subtree as root: one fanotify mark on each file system below the top,
or the walk where marks cannot be had; mounts below the top; a busy file
system around the tree."""

import os
import subprocess
import threading

from .harness import (EXIT_DEADLINE, as_unused_user, case, check, labelled,
                      make_tree, need_root, need_unshare, tree_dirs, write)


def roads_seen(ctx, proc):
    """(inotify watches, fanotify file-system marks) the process holds."""
    inodes, devices = ctx.watched(proc)
    return len(inodes), devices


@case(wine=False)
def road_taken(ctx):
    # As root the subtree is marked: one mark on the file system and the
    # top's own watch, however many directories there are. With
    # fanotify_init refused, or as a user without CAP_SYS_ADMIN, every
    # directory is walked and watched, and nothing is marked.
    need_root()
    make_tree(ctx)
    for directory in (os.path.dirname(ctx.root), ctx.root):
        os.chmod(directory, 0o755)
    device = os.stat(ctx.root).st_dev
    user = as_unused_user()
    refused = (ctx.refuse, "fanotify_init") if ctx.refuse else None
    rows = [("root", (), "mark"), ("a user", user, "walk")]
    if refused and ctx.road == "mark":
        rows.append(("fanotify_init refused", refused, "walk"))
    for n, (label, prefix, road) in enumerate(rows):
        proc = ctx.start("-s", prefix=prefix)
        with labelled(label):
            ctx.wait_armed(proc, *tree_dirs(ctx))
            if road == "mark" and ctx.road == "mark":
                # The top's own watch comes once the mark is there.
                ctx.wait_until(proc, lambda: roads_seen(ctx, proc)[0] > 0)
            watches, devices = roads_seen(ctx, proc)
            if road == "mark" and ctx.road == "mark":
                check(devices == {device} and watches == 1,
                      f"{watches} watches, marks on {devices}: not marked")
            else:
                check(not devices and watches == len(tree_dirs(ctx)),
                      f"{watches} watches, marks on {devices}: not walked")
            write(ctx.path("sub", "deep", f"new{n}"))
            ctx.expect_exit(proc)


def in_namespace(pid, *command):
    subprocess.run(["nsenter", "-t", str(pid), "-m", *command], check=True,
                   timeout=EXIT_DEADLINE, stdout=subprocess.DEVNULL)


def wait_covered(ctx, proc, directories):
    """Waits until every directory, as the process's mount namespace shows
    it, is watched or on a marked file system. The mounts are made before
    tolvane starts: once it holds anything, they are all there."""
    def covered():
        inodes, devices = ctx.watched(proc)
        if not inodes:
            return False
        seen = [os.stat(f"/proc/{proc.pid}/root{d}") for d in directories]
        return all(st.st_ino in inodes or st.st_dev in devices for st in seen)

    ctx.wait_until(proc, covered)


@case(wine=False, subtree=True)
def bind_mount_from_outside(ctx):
    # A directory from outside the tree bound into it counts as inside,
    # from the mount root down, by either of its names; its siblings
    # outside do not. The same with a directory of another file system
    # (a tmpfs of the test's own) bound in.
    need_root()
    need_unshare("-m")
    make_tree(ctx)
    outside = ctx.root + ".outside"
    os.makedirs(os.path.join(outside, "source", "inner"))
    os.makedirs(os.path.join(outside, "sibling"))
    os.mkdir(ctx.path("sub", "bound"))
    os.mkdir(ctx.path("sub", "other"))
    os.mkdir(os.path.join(outside, "tmpfs"))
    script = ('mount --bind "$1/source" "$2/sub/bound" && '
              'mount -t tmpfs tolvane "$1/tmpfs" && '
              'mkdir -p "$1/tmpfs/in/deep" "$1/tmpfs/out" && '
              'mount --bind "$1/tmpfs/in" "$2/sub/other" && '
              'shift 2 && exec "$@"')
    prefix = ("unshare", "-m", "--propagation", "private", "sh", "-c", script,
              "sh", outside, ctx.root)
    rows = (
        ("the source's own name", os.path.join(outside, "source", "inner"),
         os.path.join(outside, "sibling")),
        ("the mount's name", ctx.path("sub", "bound", "inner"),
         os.path.join(outside, "sibling")),
        ("another file system", ctx.path("sub", "other", "deep"),
         os.path.join(outside, "tmpfs", "out")),
    )
    try:
        for n, (label, inside, beside) in enumerate(rows):
            proc = ctx.start("-s", "-d", ctx.root, prefix=prefix)
            with labelled(label, then=ctx.finish):
                wait_covered(ctx, proc, tree_dirs(ctx) + (
                    ctx.path("sub", "bound", "inner"),
                    ctx.path("sub", "other", "deep")))
                in_namespace(proc.pid, "touch", os.path.join(beside, "new"))
                in_namespace(proc.pid, "mkdir", os.path.join(beside, f"d{n}"))
                ctx.expect_running(proc, why="after a change beside the "
                                   "bound directory")
                in_namespace(proc.pid, "touch",
                             os.path.join(inside, f"new{n}"))
                ctx.expect_exit(proc)
    finally:
        subprocess.run(["rm", "-rf", outside], timeout=60)


@case(wine=False, subtree=True)
def nested_file_systems(ctx):
    # A tmpfs and an overlayfs mounted below the top, and a tmpfs below
    # the overlayfs. As root the tmpfs is marked on its own; the overlayfs
    # gives no handles that open again, and is walked with inotify from its
    # mount root, with what is below it.
    need_root()
    need_unshare("-m")
    make_tree(ctx)
    layers = ctx.root + ".layers"
    for part in ("lower/p/q", "upper", "work"):
        os.makedirs(os.path.join(layers, part))
    os.mkdir(ctx.path("sub", "tmp"))
    os.mkdir(ctx.path("sub", "over"))
    script = ('t=$1; l=$2; shift 2; '
              'mount -t tmpfs tolvane "$t/sub/tmp" && mkdir -p "$t/sub/tmp/x/y" '
              '&& mount -t overlay tolvane -o "lowerdir=$l/lower,'
              'upperdir=$l/upper,workdir=$l/work" "$t/sub/over" && '
              'mkdir -p "$t/sub/over/p/q/in" && '
              'mount -t tmpfs tolvane "$t/sub/over/p/q/in" && '
              'mkdir "$t/sub/over/p/q/in/z" && exec "$@"')
    prefix = ("unshare", "-m", "--propagation", "private", "sh", "-c", script,
              "sh", ctx.root, layers)
    deep = {"tmpfs": ctx.path("sub", "tmp", "x", "y"),
            "overlayfs": ctx.path("sub", "over", "p", "q"),
            "tmpfs in overlayfs": ctx.path("sub", "over", "p", "q", "in",
                                           "z")}
    try:
        for label, where in deep.items():
            proc = ctx.start("-s", "-d", ctx.root, prefix=prefix)
            with labelled(label, then=ctx.finish):
                wait_covered(ctx, proc, tree_dirs(ctx) + tuple(deep.values()))
                if ctx.road == "mark":
                    inodes, devices = ctx.watched(proc)
                    root = f"/proc/{proc.pid}/root"
                    tmpfs = os.stat(root + deep["tmpfs"]).st_dev
                    over = os.stat(root + deep["overlayfs"])
                    check(tmpfs in devices, "the tmpfs is not marked")
                    check(over.st_dev not in devices and
                          over.st_ino in inodes,
                          "the overlayfs is not walked")
                write(os.path.join(ctx.root + ".layers", "beside"))
                ctx.expect_running(proc)
                in_namespace(proc.pid, "touch", os.path.join(where, "new"))
                ctx.expect_exit(proc)
    finally:
        subprocess.run(["rm", "-rf", layers], timeout=60)


@case(wine=False, subtree=True)
def busy_file_system_around_the_tree(ctx):
    # Beside the tree, on the same file system, a bounded burst of work:
    # files and whole directories made, written, renamed and removed, many
    # of them gone before their events are read. The wait goes on through
    # it all, and a change in the tree in the middle of it still ends it.
    make_tree(ctx)
    busy = ctx.root + ".busy"
    os.mkdir(busy)
    rounds = 3000
    halfway = threading.Event()
    stop = threading.Event()

    def burst():
        for n in range(rounds):
            if stop.is_set():
                return
            directory = os.path.join(busy, f"d{n % 40}")
            os.makedirs(os.path.join(directory, "a", "b"), exist_ok=True)
            path = os.path.join(directory, "a", "b", "f")
            write(path, b"x" * 64)
            os.rename(path, os.path.join(directory, "g"))
            os.chmod(os.path.join(directory, "g"), 0o600)
            subprocess.run(["rm", "-rf", directory], check=True,
                           timeout=EXIT_DEADLINE) if n % 10 == 9 else None
            if n == rounds // 2:
                halfway.set()

    proc = ctx.start("-s")
    worker = threading.Thread(target=burst)
    try:
        ctx.wait_armed(proc, *tree_dirs(ctx))
        worker.start()
        check(halfway.wait(timeout=120), "the burst did not get halfway")
        check(proc.poll() is None,
              f"ended with status {proc.returncode} in the burst beside it")
        write(ctx.path("sub", "deep", "new"))
        ctx.expect_exit(proc)
    finally:
        stop.set()
        if worker.is_alive() or worker.ident:
            worker.join()
        subprocess.run(["rm", "-rf", busy], timeout=60)


@case(wine=False, subtree=True)
def removals_around_the_tree(ctx):
    # Beside the tree, on the same file system, directory trees copied and
    # removed from every CPU for a few seconds, with as many loops that
    # only spin: a removed directory's inode number is taken at once by a
    # file being made, and its handle fails to open, with ENOMEM, for as
    # long as that making takes, which the spinning draws out. Nothing of
    # it ends the wait; a change in the tree after it still does.
    spin = ctx.helper("spin")
    make_tree(ctx)
    busy = ctx.root + ".removals"
    template = os.path.join(busy, "template")
    for i in range(20):
        for j in range(10):
            os.makedirs(os.path.join(template, f"d{i}", f"e{j}"))
            write(os.path.join(template, f"d{i}", f"e{j}", "f"))
    seconds = 10
    script = ('end=$(($(date +%s) + $1)); while [ "$(date +%s)" -lt $end ]; '
              'do cp -r "$2" "$3" && rm -rf "$3" || exit 1; done')
    proc = ctx.start("-s")
    workers = []
    try:
        ctx.wait_armed(proc, *tree_dirs(ctx))
        for n in range(2 * (os.cpu_count() or 1)):
            workers.append(subprocess.Popen(
                ["sh", "-c", script, "sh", str(seconds), template,
                 os.path.join(busy, f"copy{n}")]))
        for n in range(os.cpu_count() or 1):
            workers.append(subprocess.Popen([spin, str(seconds)]))
        for worker in workers:
            check(worker.wait(timeout=seconds + EXIT_DEADLINE) == 0,
                  "a copy or removal beside the tree failed")
        check(proc.poll() is None,
              f"ended with status {proc.returncode} in the removals beside it")
        write(ctx.path("sub", "deep", "new"))
        ctx.expect_exit(proc)
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()
        subprocess.run(["rm", "-rf", busy], timeout=60)
