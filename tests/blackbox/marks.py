"""The subtree as root: one fanotify mark on each file system below the top,
or the walk where marks cannot be had; mounts below the top; a busy file
system around the tree."""

import os
import shutil
import subprocess
import threading

from .harness import (EXIT_DEADLINE, Skip, as_unused_user, case,
                      check, labelled, make_files, make_tree, need_root,
                      need_unshare, program_pid, stopped, tree_dirs, write)


def roads_seen(ctx, proc):
    """(inotify watches, fanotify file-system marks) the process holds."""
    inodes, devices = ctx.watched(proc)
    return len(inodes), devices


@case(wine=False)
def road_taken(ctx):
    # As root the subtree is marked at once, one mark on the file system
    # whatever the size of the tree, and walked beside the mark, which is
    # taken away once every directory is watched; where no walk can relieve
    # it (eventfd2 refused here), the mark and the top's own watch stay.
    # With fanotify_init refused, or as a user without CAP_SYS_ADMIN, every
    # directory is walked and watched, and nothing is ever marked.
    need_root()
    ctx.open_to_others()
    make_tree(ctx)
    device = os.stat(ctx.root).st_dev
    dirs = len(tree_dirs(ctx))
    user = as_unused_user()
    rows = [("root", (), "mark, then walk"), ("a user", user, "walk")]
    if ctx.refuse and ctx.road == "mark" and not ctx.road_prefix:
        rows += [("fanotify_init refused", (ctx.refuse, "fanotify_init"),
                  "walk"),
                 ("eventfd2 refused", (ctx.refuse, "eventfd2"), "mark")]
    if not marks_top(ctx):
        # A top on another file system than the root's is walked as root.
        rows[0] = ("root", (), "walk")
    elif ctx.road_prefix:
        rows[0] = ("root", (), "mark")
    for n, (label, prefix, road) in enumerate(rows):
        proc = ctx.start("-s", prefix=prefix)
        with labelled(label):
            ctx.wait_armed(proc, *tree_dirs(ctx))
            if road == "mark":
                # The top's own watch comes once the mark is there.
                ctx.wait_until(proc, lambda: roads_seen(ctx, proc)[0] > 0)
                watches, devices = roads_seen(ctx, proc)
                check(devices == {device} and watches == 1,
                      f"{watches} watches, marks on {devices}: not marked")
            elif road == "mark, then walk":
                ctx.wait_until(proc, lambda: roads_seen(ctx, proc) ==
                               (dirs, set()))
            watches, devices = roads_seen(ctx, proc)
            if road != "mark":
                check(not devices and watches == dirs,
                      f"{watches} watches, marks on {devices}: not walked")
            write(ctx.path("sub", "deep", f"new{n}"))
            ctx.expect_exit(proc)


def in_namespace(pid, *command):
    """Runs command in the mount namespace of pid; its failure fails the
    case."""
    result = subprocess.run(["nsenter", "-t", str(pid), "-m", *command],
                            timeout=EXIT_DEADLINE, stdout=subprocess.DEVNULL)
    check(result.returncode == 0,
          f"{' '.join(command)}: status {result.returncode}")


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
    # the overlayfs. As root the top's file system is marked, and each
    # other one is walked with inotify from its mount root, with what is
    # below it: the mark opens handles through the process's root only.
    need_root()
    ctx.hold_marks()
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
                if marks_top(ctx):
                    inodes, devices = ctx.watched(proc)
                    root = f"/proc/{proc.pid}/root"
                    top = os.stat(ctx.root).st_dev
                    check(devices == {top}, f"marks on {devices}, not on "
                          "the top's file system alone")
                    for name in ("tmpfs", "overlayfs"):
                        st = os.stat(root + deep[name])
                        check(st.st_ino in inodes, f"the {name} is not walked")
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


def marks_top(ctx):
    """Whether, on this road, the top's own file system is marked: as root,
    where it is the process's root's (a mark opens handles through it)."""
    return ctx.road == "mark" and os.stat(ctx.root).st_dev == os.stat("/").st_dev


# Mount layouts made in a mount namespace of tolvane's own, by a script that
# gets the tree ($1) and a directory beside it ($2). Each row: its label,
# the script, the top (relative to $1, or to $2 when it starts with "@"),
# the directories that must be covered (the same way), shell commands beside
# the tree that must not end the wait, and the changes below each mount,
# one run each, that must; last, whether root's road marks the top's file
# system (else it walks the whole tree).
LAYOUTS = (
    ("a bind at a path with a space", 'mkdir -p "$2/src/in" "$1/sub/a b" && '
     'mount --bind "$2/src" "$1/sub/a b"', "", ("sub/a b/in",),
     ('touch "$2/beside"',), ('touch "$1/sub/a b/in/new"',
                             'touch "$2/src/in/new"', 'chmod 700 "$2/src"'),
     True),
    ("a bind hidden under a later one", 'mkdir -p "$1/sub/h" "$2/a/x" '
     '"$2/x" "$2/b/in" && mount --bind "$2/a" "$1/sub/h" && '
     'mount --bind "$2/x" "$1/sub/h/x" && mount --bind "$2/b" "$1/sub/h"',
     "", ("sub/h/in",), ('touch "$2/x/beside"',),
     ('touch "$1/sub/h/in/new"',), True),
    ("two binds of one other file system", 'mkdir -p "$2/t" "$1/sub/m1" '
     '"$1/sub/m2" && mount -t tmpfs tolvane "$2/t" && '
     'mkdir -p "$2/t/x/in" "$2/t/y/in" "$2/t/z" && '
     'mount --bind "$2/t/x" "$1/sub/m1" && mount --bind "$2/t/y" "$1/sub/m2"',
     "", ("sub/m1/in", "sub/m2/in"), ('touch "$2/t/z/f"', 'mkdir "$2/t/z/d"'),
     ('touch "$1/sub/m2/in/new"', 'touch "$2/t/y/in/new"',
      'touch "$1/sub/m1/in/new"'), True),
    ("two binds of the top's file system", 'mkdir -p "$2/a/in" "$2/b/in" '
     '"$2/c" "$1/sub/b1" "$1/sub/b2" && mount --bind "$2/a" "$1/sub/b1" && '
     'mount --bind "$2/b" "$1/sub/b2"', "", ("sub/b1/in", "sub/b2/in"),
     ('touch "$2/c/f"',), ('touch "$1/sub/b2/in/new"',
                          'touch "$1/sub/b1/in/new"'), True),
    ("a top bound from the root's file system, a bind below it",
     'mkdir -p "$2/src/m" "$2/src/d" "$2/else/in" "$2/top" && '
     'mount --bind "$2/src" "$2/top" && mount --bind "$2/else" "$2/top/m"',
     "@top", ("@top/d", "@top/m/in"), ('touch "$2/beside"',),
     ('touch "$2/top/m/in/new"', 'touch "$2/top/d/new"'), True),
    ("a top bound from a tmpfs, a bind below it from the same tmpfs",
     'mkdir -p "$2/t" "$2/top" && mount -t tmpfs tolvane "$2/t" && '
     'mkdir -p "$2/t/src/m" "$2/t/src/d" "$2/t/else/in" && '
     'mount --bind "$2/t/src" "$2/top" && mount --bind "$2/t/else" "$2/top/m"',
     "@top", ("@top/d", "@top/m/in"), ('touch "$2/t/beside"',),
     ('touch "$2/top/m/in/new"', 'touch "$2/top/d/new"'), False),
    ("a top on a tmpfs whose parent is renamed, then mounted over",
     'mkdir -p "$2/t" && mount -t tmpfs tolvane "$2/t" && '
     'mkdir -p "$2/t/p/top/d" "$2/t/out"', "@t/p/top", ("@t/p/top/d",),
     ('mv "$2/t/p" "$2/t/q" && touch "$2/t/out/f1"',
      'mount -t tmpfs tolvane "$2/t/q" && touch "$2/t/out/f2" && '
      'mkdir "$2/t/out/d"'), ('umount "$2/t/q" && touch "$2/t/q/top/d/new"',),
     False),
    ("a top whose parent is renamed, then mounted over",
     'mkdir -p "$2/rp/top/d" "$2/rout"', "@rp/top", ("@rp/top/d",),
     ('mv "$2/rp" "$2/rq" && touch "$2/rout/f1"',
      'mount -t tmpfs tolvane "$2/rq" && touch "$2/rout/f2" && '
      'mkdir "$2/rout/d"'), ('umount "$2/rq" && touch "$2/rq/top/d/new"',),
     True),
    ("overlays with uuid=null and uuid=off, upper layers beside the tree",
     'for u in null off; do mkdir -p "$2/$u/lower/p" "$2/$u/upper" '
     '"$2/$u/work" "$1/sub/$u" && mount -t overlay tolvane -o '
     '"uuid=$u,lowerdir=$2/$u/lower,upperdir=$2/$u/upper,workdir=$2/$u/work"'
     ' "$1/sub/$u" || exit; done', "", ("sub/null/p", "sub/off/p"),
     ('touch "$2/beside"',), ('touch "$1/sub/null/p/new"',
                             'touch "$1/sub/off/p/new"'), True),
)


def run_layouts(ctx, layouts, outside, prepare=""):
    """Runs each layout's rows: tolvane in a mount namespace of its own,
    made by prepare and the layout's script; armed; every command beside
    the tree leaves it running; each change below a mount ends it."""
    def where(path):
        return (os.path.join(outside, path[1:]) if path.startswith("@")
                else os.path.join(ctx.root, path))

    for label, script, top, dirs, beside, changes, marked in layouts:
        prefix = ("unshare", "-m", "--propagation", "private", "sh", "-c",
                  f'{prepare}{script} && shift 2 && exec "$@"', "sh",
                  ctx.root, outside)
        for n, change in enumerate(changes):
            proc = ctx.start("-s", "-d", where(top), prefix=prefix)
            with labelled(f"{label}, {change}", then=ctx.finish):
                wait_covered(ctx, proc, (where(top),) + tuple(map(where, dirs)))
                if ctx.road == "mark":
                    devices = ctx.marked_devices(proc)
                    top_dev = os.stat(f"/proc/{proc.pid}/root{where(top)}").st_dev
                    on_root = top_dev == os.stat("/").st_dev
                    check(bool(devices) == (marked and on_root),
                          f"marks on {devices}: expected the top's file "
                          f"system {'marked' if marked else 'walked'}")
                for command in beside:
                    in_namespace(proc.pid, "sh", "-c", command, "sh",
                                 ctx.root, outside)
                    ctx.expect_running(proc, why=f"after {command}")
                in_namespace(proc.pid, "sh", "-c", change, "sh", ctx.root,
                             outside)
                ctx.expect_exit(proc)


@case(wine=False, subtree=True)
def mount_layouts(ctx):
    # Layouts where the mark cannot tell what lies in the tree on its own
    # (another file system shown twice, a top that root's mount does not
    # show, overlays that may take their upper layer's identity) and those
    # where it can (binds of the root's file system, a mount at a path with
    # a space, one hidden below a later one): the part it cannot tell, or
    # the whole tree, is walked, and every change below a mount is seen.
    need_root()
    ctx.hold_marks()
    need_unshare("-m")
    make_tree(ctx)
    outside = ctx.root + ".layouts"
    os.mkdir(outside)
    try:
        run_layouts(ctx, LAYOUTS, outside)
    finally:
        subprocess.run(["rm", "-rf", outside], timeout=60)


@case(wine=False, subtree=True)
def burst_beside_a_stopped_wait(ctx):
    # While the wait is stopped, more changes beside the tree than a queue
    # of the kernel's default size (16,384 events) holds: none is lost that
    # could have been in the tree, and none of them ends the wait once it
    # goes on; a change in the tree still does.
    make_tree(ctx)
    busy = ctx.root + ".burst"
    os.mkdir(busy)
    proc = ctx.start("-s")
    try:
        ctx.wait_armed(proc, *tree_dirs(ctx))
        with stopped(proc.pid):
            make_files(busy, 20000)
        ctx.expect_running(proc, seconds=1.0, why="after the burst beside it")
        write(ctx.path("sub", "deep", "new"))
        ctx.expect_exit(proc)
    finally:
        ctx.finish()
        subprocess.run(["rm", "-rf", busy], timeout=60)


@case(wine=False, subtree=True)
def flood_beside_the_tree(ctx):
    # Changes beside the tree on the same file system, from every CPU, in
    # more directories 24 deep than the mark keeps verdicts for: faster
    # than the wait can judge them. Its time limit, the top's own renaming
    # and a change in the tree are each heard all the same.
    retime = ctx.helper("retime")
    make_tree(ctx)
    busy = ctx.root + ".flood"
    targets = []
    for i in range(2000):
        targets.append(os.path.join(busy, str(i), *("d" * 23)))
        os.makedirs(targets[-1])
    flooders = []
    seconds = 3 * EXIT_DEADLINE
    try:
        for n in range(os.cpu_count() or 1):
            flooders.append(subprocess.Popen(
                [retime, str(seconds), *targets[n % 4::4]]))
        rows = (("the time limit", ("-t", "1000"), None),
                ("the top renamed", (), lambda: os.rename(
                    ctx.root, ctx.root + ".renamed")),
                ("a change in the tree", (),
                 lambda: write(ctx.path("sub", "deep", "new"))))
        def end_try():
            ctx.finish()
            if os.path.exists(ctx.root + ".renamed"):
                os.rename(ctx.root + ".renamed", ctx.root)

        for label, args, change in rows:
            proc = ctx.start("-s", *args)
            with labelled(label, then=end_try):
                # The time limit may pass before the watch is seen armed.
                if change:
                    ctx.wait_armed(proc, *tree_dirs(ctx))
                    ctx.expect_running(proc, why="in the flood beside it")
                    change()
                ctx.expect_exit(proc)
    finally:
        for flooder in flooders:
            flooder.kill()
            flooder.wait()
        # 48,000 directories: on a machine busy to its last CPU their
        # removal has taken more than a minute.
        subprocess.run(["rm", "-rf", busy], timeout=300)


def make_images(outside):
    """Two ext4 images of one file system (one UUID, so one fsid), and a
    btrfs one with a subvolume and its snapshot beside a directory, in
    outside; skips where they cannot be made or mounted."""
    for tool in ("mkfs.ext4", "mkfs.btrfs", "btrfs"):
        if not shutil.which(tool):
            raise Skip(f"no {tool} (e2fsprogs, btrfs-progs)")
    ext4 = os.path.join(outside, "ext4.img")
    btrfs = os.path.join(outside, "btrfs.img")
    for image, size in ((ext4, 16), (btrfs, 128)):
        with open(image, "wb") as f:
            f.truncate(size << 20)
    setup = ('mkfs.ext4 -q -F -U 2f1ad9c0-7a41-4e55-9e8e-3c1c2e2f28a1 "$1" '
             '&& mkfs.btrfs -q -f "$2" && mkdir -p "$3/m" && '
             'mount -o loop "$1" "$3/m" && mkdir -p "$3/m/in" && umount "$3/m" '
             '&& mount -o loop "$2" "$3/m" && mkdir -p "$3/m/top/d" "$3/m/out" '
             '&& btrfs -q subvolume create "$3/m/top/sv" && '
             'mkdir "$3/m/top/sv/d" && '
             'btrfs -q subvolume snapshot "$3/m/top/sv" "$3/m/top/snap" && '
             'btrfs -q subvolume create "$3/m/out/sv" && umount "$3/m"')
    made = subprocess.run(["unshare", "-m", "--propagation", "private", "sh",
                           "-c", setup, "sh", ext4, btrfs, outside],
                          capture_output=True, timeout=120)
    if made.returncode != 0:
        raise Skip("loop devices cannot be mounted here: "
                   f"{made.stderr.decode(errors='replace').strip()[-200:]}")
    shutil.copyfile(ext4, os.path.join(outside, "copy.img"))


# Layouts on loop devices (see LAYOUTS): two mounts of file systems that
# share an fsid, and btrfs subvolumes and snapshots inside a tree (not
# mounts), with the top on btrfs and with btrfs mounted below the top.
BLOCK_LAYOUTS = (
    ("two ext4 file systems with one UUID", 'mkdir -p "$1/sub/l1" '
     '"$1/sub/l2" && mount -o loop "$2/ext4.img" "$1/sub/l1" && '
     'mount -o loop "$2/copy.img" "$1/sub/l2"', "", ("sub/l1/in", "sub/l2/in"),
     ('touch "$2/beside"',), ('touch "$1/sub/l2/in/new"',
                             'touch "$1/sub/l1/in/new"'), True),
    ("the top on btrfs, subvolumes inside", 'mkdir -p "$2/m" && '
     'mount -o loop "$2/btrfs.img" "$2/m"', "@m/top",
     ("@m/top/d", "@m/top/sv/d", "@m/top/snap/d"),
     ('touch "$2/m/out/f" "$2/m/out/sv/f"',),
     ('touch "$2/m/top/sv/new"', 'touch "$2/m/top/sv/d/new"',
      'touch "$2/m/top/snap/d/new"', 'chmod 700 "$2/m/top/sv"'), False),
    ("btrfs below the top, subvolumes inside", 'mkdir -p "$1/sub/b" && '
     'mount -o loop "$2/btrfs.img" "$1/sub/b"', "",
     ("sub/b/top/sv/d", "sub/b/top/snap/d"), ('touch "$2/beside"',),
     ('touch "$1/sub/b/top/sv/new"', 'touch "$1/sub/b/top/snap/d/new"',
      'touch "$1/sub/b/out/sv/new"'), True),
)


@case(wine=False, subtree=True)
def block_device_layouts(ctx):
    # File systems the mark could take for another (one fsid on two
    # devices; btrfs subvolumes, each a device of its own on one file
    # system): walked, and every change below them seen.
    need_root()
    ctx.hold_marks()
    need_unshare("-m")
    make_tree(ctx)
    outside = ctx.root + ".images"
    os.mkdir(outside)
    try:
        make_images(outside)
        run_layouts(ctx, BLOCK_LAYOUTS, outside)
    finally:
        subprocess.run(["rm", "-rf", outside], timeout=60)


# Runs tolvane ($2 on) with a root of its own: a tmpfs ($1), with the
# system's directories and the program's bound in from the real root, the
# tree at /w/top and /w/beside next to it; once the tmpfs is ready (a file
# ready in it), tolvane starts when the file go is there too. Changes on
# that tmpfs reach no other process's mark, however many they are.
OWN_ROOT = (
    'r=$1; shift; mount -t tmpfs tolvane "$r" && '
    'for d in bin lib lib32 lib64 sbin; do '
    '[ -L "/$d" ] && ln -s "$(readlink "/$d")" "$r/$d"; done; '
    'for d in /usr /etc "$(dirname "$1")"; do mkdir -p "$r$d" && '
    'mount --rbind "$d" "$r$d" || exit 1; done; '
    'mkdir -p "$r/proc" "$r/w/top/sub/deep" "$r/w/beside" && '
    'mount -t proc proc "$r/proc" && touch "$r/ready" && n=0 && '
    'while [ ! -e "$r/go" ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); '
    'done && exec chroot "$r" "$@"')


@case(wine=False, subtree=True)
def deep_directory_beside_the_tree(ctx):
    # A directory beside the tree more than 65,536 levels deep (more than
    # any path names): a change in its deepest directory does not end the
    # wait, which a change in the tree then does. The tree has a root of its own (a tmpfs), so that
    # so many changes reach no other run's mark.
    need_root()
    ctx.hold_marks()
    need_unshare("-m")
    own = ctx.root + ".root"
    os.mkdir(own)
    prefix = ("unshare", "-m", "--propagation", "private", "sh", "-c",
              OWN_ROOT, "sh", own)
    proc = ctx.start("-s", "-d", "/w/top", prefix=prefix)
    fd = None
    try:
        # Made before the watch is armed, so that no verdict of the mark is
        # kept for any of it: the change climbs the whole way.
        own_root = f"/proc/{proc.pid}/root{own}"
        ctx.wait_until(proc, lambda: os.path.exists(own_root + "/ready"))
        fd = os.open(own_root + "/w/beside", os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(70000):
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        write(own_root + "/go")
        wait_covered(ctx, proc, ("/w/top", "/w/top/sub", "/w/top/sub/deep"))
        root = f"/proc/{proc.pid}/root"
        if ctx.road == "mark":
            check(ctx.marked_devices(proc), "its own root is not marked")
        os.close(os.open("new", os.O_CREAT | os.O_WRONLY, 0o600, dir_fd=fd))
        os.utime(fd)
        ctx.expect_running(proc, why="after changes 70,000 levels deep "
                           "beside the tree")
        write(root + "/w/top/sub/deep/new")
        ctx.expect_exit(proc)
    finally:
        if fd is not None:
            os.close(fd)
        ctx.finish()
        os.rmdir(own)


def queue_limit():
    """The events a fanotify instance queues at most, or None where the
    kernel does not say."""
    try:
        with open("/proc/sys/fs/fanotify/max_queued_events") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def keeps_atime(ctx):
    """Whether reading a directory here sets its access time, when that is
    older than its last write (relatime, strictatime)."""
    probe = ctx.root + ".atime"
    os.mkdir(probe)
    try:
        os.utime(probe, (0, os.stat(probe).st_mtime))
        os.listdir(probe)
        return os.stat(probe).st_atime != 0
    finally:
        os.rmdir(probe)


@case(wine=False, subtree=True)
def lost_events_scanned(ctx):
    # The marks' queue is bounded: a wait that is stopped while files are
    # made beside the tree, more than the queue holds, loses events. That
    # alone is no change, and the wait goes on; a change in the tree made
    # once the queue is full is lost with them, and the scan that follows
    # a loss finds it. The scan is seen by the top's access time, which its
    # reading sets (the tree's own reading of it comes from nothing else).
    need_root()
    ctx.hold_marks()
    if ctx.road != "mark":
        raise Skip("the walk has no queue of its own to lose")
    limit = queue_limit()
    if limit is None or limit > 1 << 20:
        raise Skip(f"fanotify queues at most {limit} events here")
    make_tree(ctx)
    if not marks_top(ctx):
        raise Skip("the top is walked here: it is not on the root's file "
                   "system")
    if not keeps_atime(ctx):
        raise Skip("reading a directory does not set its access time here")
    for n, change_inside in enumerate((False, True)):
        beside = ctx.root + f".beside{n}"
        os.utime(ctx.root, (0, os.stat(ctx.root).st_mtime))
        proc = ctx.start("-s")
        with labelled("a change lost" if change_inside else "nothing lost",
                      then=ctx.finish):
            ctx.wait_armed(proc, *tree_dirs(ctx))
            with stopped(program_pid(proc)):
                make_files(beside, limit + 100)
                if change_inside:
                    write(ctx.path("sub", "deep", "lost"))
            if change_inside:
                ctx.expect_exit(proc)
                continue
            ctx.wait_until(proc, lambda: os.stat(ctx.root).st_atime != 0)
            ctx.expect_running(proc, why="after events beside were lost")
            write(ctx.path("sub", "deep", "after"))
            ctx.expect_exit(proc)
        shutil.rmtree(beside)


@case(wine=False, subtree=True)
def change_while_walk_relieves_marks(ctx):
    # As root the marks hold the tree while the walk beside them watches
    # every directory (from the third, each listing is held 3 s here, so
    # that the walk is minutes from its end): a change in a directory the
    # walk has not reached yet ends the wait through the marks, before the
    # walk is over, and one beside the tree does not. Each directory below
    # a/ is read once the walk reaches it, so the listings in strace's log
    # tell how far it went.
    need_root()
    if ctx.road != "mark" or ctx.road_prefix:
        raise Skip("only root's own road has a walk beside the marks")
    below = 60
    for i in range(below):
        os.makedirs(ctx.path("a", f"d{i}", "e"))
    if not marks_top(ctx):
        raise Skip("the top is walked here: it is not on the root's file "
                   "system")
    beside = ctx.root + ".beside"
    log = ctx.root + ".strace"
    os.mkdir(beside)
    try:
        # Only the listings stop for strace (--seccomp-bpf): the wait's own
        # calls, which judge the marks' events, run at their own pace.
        proc = ctx.start_traced("-s", log=log, strace=(
            "--seccomp-bpf", "-e", "trace=getdents64",
            "-e", "inject=getdents64:delay_enter=3000000:when=3+"))
        with labelled("during the walk", then=ctx.finish):
            ctx.wait_armed(proc, ctx.root)
            write(os.path.join(beside, "new"))
            ctx.expect_running(proc, why="after a change beside the tree")
            inodes, devices = ctx.watched(proc)
            check(devices, "the marks were gone before the walk was over")
            unwatched = [d for d in os.listdir(ctx.path("a"))
                         if os.stat(ctx.path("a", d, "e")).st_ino
                         not in inodes]
            check(unwatched, "the walk was over before the change")
            write(ctx.path("a", unwatched[-1], "e", "new"))
            ctx.expect_exit(proc)
            with open(log, errors="replace") as f:
                listings = f.read().count("getdents64(")
            check(listings < below, f"the wait ended only once the walk "
                  f"was over: {listings} listings")
    finally:
        shutil.rmtree(beside)
