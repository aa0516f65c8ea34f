"""The kinds of change: what ends the wait and what does not, the watched
directory going away, and the time limit."""

import os
import shutil
import signal
import stat
import subprocess
import time

from .harness import (EXIT_DEADLINE, Failure, append, case, check, labelled,
                      make_tree, need_root, need_unshare, overwrite, tree_dirs,
                      write)


def change_kinds(ctx):
    """(name, change) pairs: each change must end a wait on the root."""
    return (
        ("create file", lambda: write(ctx.path("new"))),
        ("create directory", lambda: os.mkdir(ctx.path("newdir"))),
        ("delete file", lambda: os.remove(ctx.path("file"))),
        ("delete directory", lambda: os.rmdir(ctx.path("emptydir"))),
        ("rename file", lambda: os.rename(ctx.path("file"), ctx.path("f2"))),
        ("rename directory",
         lambda: os.rename(ctx.path("emptydir"), ctx.path("d2"))),
        ("move in", lambda: os.rename(ctx.outside, ctx.path("moved"))),
        ("move out", lambda: os.rename(ctx.path("file"), ctx.outside)),
        ("append (size)", lambda: append(ctx.path("file"))),
        ("overwrite (last write)", lambda: overwrite(ctx.path("file"))),
        ("truncate (size)", lambda: os.truncate(ctx.path("file"), 0)),
        ("read-only attribute",
         lambda: os.chmod(ctx.path("file"), stat.S_IRUSR)),
        ("set last-write time",
         lambda: os.utime(ctx.path("file"), (1000000, 1000000))),
        ("hard link", lambda: os.link(ctx.path("file"), ctx.path("hard"))),
        ("symbolic link", lambda: os.symlink("file", ctx.path("soft"))),
    ) + (() if ctx.wine else (
        # Linux reports these as attribute changes; Windows has no owner or
        # extended attributes of this kind.
        # Root gives the file away; a user can only give it to itself
        # again, which the kernel reports all the same.
        ("owner", lambda: os.chown(ctx.path("file"), *owner_ids())),
        ("extended attribute",
         lambda: os.setxattr(ctx.path("file"), "user.tolvane", b"1")),
    ))


def owner_ids():
    return (65534, 65534) if os.geteuid() == 0 else (os.getuid(),
                                                      os.getgid())


def run_change_kinds(ctx, args):
    failures = []
    for name, change in change_kinds(ctx):
        shutil.rmtree(ctx.root)
        os.mkdir(ctx.root)
        write(ctx.path("file"), b"hello")
        os.mkdir(ctx.path("emptydir"))
        ctx.outside = ctx.root + ".outside"
        if os.path.exists(ctx.outside):
            os.remove(ctx.outside)
        write(ctx.outside)
        proc = ctx.start(*args)
        try:
            ctx.wait_armed(proc)
            change()
            ctx.expect_exit(proc)
        except Failure as e:
            failures.append(f"{name}: {e}")
        finally:
            ctx.finish()
        if os.path.exists(ctx.outside):
            os.remove(ctx.outside)
    check(not failures, "; ".join(failures))


@case()
def each_change_kind_ends_wait(ctx):
    run_change_kinds(ctx, ["-d", "."])


@case(subtree=True)
def each_change_kind_ends_subtree_wait(ctx):
    run_change_kinds(ctx, ["-s"])


@case(subtree=True)
def harmless_operations_do_not_end_wait(ctx):
    make_tree(ctx)
    for args in ([], ["-s"]):
        proc = ctx.start(*args)
        ctx.wait_armed(proc, *(tree_dirs(ctx) if args else ()))
        for path in (ctx.path("file"), ctx.path("sub", "deep", "deepfile")):
            with open(path, "rb") as f:
                f.read()
            os.close(os.open(path, os.O_RDONLY))
            os.stat(path)
        for directory in tree_dirs(ctx):
            os.listdir(directory)
            os.stat(directory)
        ctx.expect_running(proc)
        write(ctx.path("after"))
        ctx.expect_exit(proc)
        os.remove(ctx.path("after"))


@case()
def open_for_writing_without_writing(ctx):
    write(ctx.path("file"))
    proc = ctx.start()
    ctx.wait_armed(proc)
    os.close(os.open(ctx.path("file"), os.O_WRONLY))
    os.close(os.open(ctx.path("file"), os.O_RDWR))
    ctx.expect_running(proc)
    write(ctx.path("after"))
    ctx.expect_exit(proc)


@case(subtree=True)
def own_attributes_do_not_end_wait(ctx):
    # Windows leaves out the watched directory's own changes; so must Linux,
    # with and without the subtree.
    def own_attributes(n):
        os.chmod(ctx.root, 0o700 if n else 0o750)
        os.utime(ctx.root, (1000000 + n, 1000000 + n))

    expect_harmless(ctx, own_attributes)


def expect_harmless(ctx, harmless):
    """harmless(n) leaves a wait going, with and without the subtree; a
    real change then ends it."""
    for n, args in enumerate(([], ["-s"])):
        proc = ctx.start(*args)
        ctx.wait_armed(proc)
        harmless(n)
        ctx.expect_running(proc)
        write(ctx.path(f"after{n}"))
        ctx.expect_exit(proc)


@case(wine=False, subtree=True)
def access_time_alone_does_not_end_wait(ctx):
    # touch -a is reported as an access, which the filter leaves out.
    write(ctx.path("file"))

    def touch_access_time(_):
        for extra in ([], ["-d", "@1000000"]):
            subprocess.run(["touch", "-a", *extra, ctx.path("file")],
                           check=True, timeout=EXIT_DEADLINE)

    expect_harmless(ctx, touch_access_time)


@case(wine=False)
def touching_access_time_ends_wait_native(ctx):
    # Linux reports an access time set by hand as a metadata change.
    write(ctx.path("file"))
    proc = ctx.start()
    ctx.wait_armed(proc)
    os.utime(ctx.path("file"), (1000000, os.stat(ctx.path("file")).st_mtime))
    ctx.expect_exit(proc)


@case(wine=False, subtree=True)
def watched_directory_removed(ctx):
    # The directory is empty: its own removal is the only change. Wine 8
    # does not report it, as it does not report the renaming away.
    for args in ([], ["-s"]):
        os.mkdir(ctx.path("top"))
        proc = ctx.start("-d", "top", *args)
        ctx.wait_armed(proc, ctx.path("top"))
        os.rmdir(ctx.path("top"))
        ctx.expect_exit(proc)


@case(wine=False, subtree=True)
def current_directory_removed_or_replaced(ctx):
    # The watched directory is the one tolvane was started in; its working
    # directory must not keep the kernel from reporting the removal.
    rows = (((), False), (["-d", "."], False), ((), True), (["-s"], False),
            (["-s"], True))
    for n, (args, replace) in enumerate(rows):
        top = ctx.path(f"top{n}")
        os.mkdir(top)
        proc = ctx.start(*args, cwd=top)
        with labelled(f"{args}, {'replaced' if replace else 'removed'}"):
            ctx.wait_armed(proc, top)
            ctx.expect_outside_tree(proc)
            if replace:
                os.mkdir(top + ".new")
                os.rename(top + ".new", top)
            else:
                os.rmdir(top)
            ctx.expect_exit(proc)


@case(wine=False, subtree=True)
def watched_directory_unmounted(ctx):
    # Plain umount: started inside the mount, tolvane must not keep it busy,
    # with or without the subtree.
    need_root()
    need_unshare("-m")
    mnt = ctx.path("mnt")
    os.mkdir(mnt)
    script = ('mount -t tmpfs tolvane "$1" && mkdir -p "$1/a/b" "$1/c" && '
              'cd "$1/a/b" && shift && exec "$@"')
    hidden = os.stat(mnt).st_ino
    # The walk watches the four directories; the mark, the top alone.
    subtree_count = 4 if ctx.road == "walk" else 1
    for args, count in (([], 1), (["-s"], subtree_count)):
        proc = ctx.start("-d", mnt, *args,
                         prefix=("unshare", "-m", "sh", "-c", script, "sh",
                                 mnt))
        # The mount lives in tolvane's own mount namespace; wait for the
        # watches of the inodes not under it, then unmount it there.
        ctx.wait_watching(proc, lambda inodes: len(inodes - {hidden}) >= count)
        ctx.expect_outside_tree(proc)
        umount = subprocess.run(["nsenter", "-t", str(proc.pid), "-m",
                                 "umount", mnt], capture_output=True,
                                timeout=EXIT_DEADLINE)
        check(umount.returncode == 0,
              f"{args}: umount failed: {umount.stderr!r}")
        ctx.expect_exit(proc)


@case(wine=False, subtree=True)
def mount_point_attributes_end_subtree_wait(ctx):
    # A mount point's own change reaches only the watch of the mounted
    # directory, not its parent's.
    need_root()
    need_unshare("-m")
    top = ctx.path("top")
    os.makedirs(ctx.path("top", "bound"))
    os.mkdir(ctx.path("top", "tmpfs"))
    os.mkdir(ctx.path("source"))
    script = ('mount --bind "$1" "$2/bound" && '
              'mount -t tmpfs tolvane "$2/tmpfs" && shift 2 && exec "$@"')
    source = os.stat(ctx.path("source")).st_ino
    hidden = os.stat(ctx.path("top", "tmpfs")).st_ino
    for name, command in (("bound", ["chmod", "700"]),
                          ("tmpfs", ["chmod", "700"]),
                          ("bound", ["chown", "65534"]),
                          ("tmpfs", ["touch", "-m", "-d", "@1000000"])):
        proc = ctx.start("-s", "-d", top,
                         prefix=("unshare", "-m", "sh", "-c", script, "sh",
                                 ctx.path("source"), top))
        ctx.wait_watching(proc, lambda inodes: source in inodes and
                          len(inodes - {hidden}) >= 3)
        subprocess.run(["nsenter", "-t", str(proc.pid), "-m", *command,
                        os.path.join(top, name)], check=True,
                       timeout=EXIT_DEADLINE)
        with labelled(f"{' '.join(command)} {name}"):
            ctx.expect_exit(proc)


@case(wine=False)
def switched_link_watches_one_tree(ctx):
    # -d LINK -s while another process switches the link between two trees:
    # each run watches all of one tree and nothing of the other.
    ctx.force_walk()  # a case of the walk itself
    import threading
    trees = []
    for side in ("a", "b"):
        os.makedirs(ctx.path(side, "x", "y"))
        trees.append({os.stat(ctx.path(side, *parts)).st_ino
                      for parts in ((), ("x",), ("x", "y"))})
    os.symlink("a", ctx.path("link"))
    stop = threading.Event()

    def switch():
        n = 0
        while not stop.is_set():
            n += 1
            os.symlink("ab"[n % 2], ctx.path("link.new"))
            os.rename(ctx.path("link.new"), ctx.path("link"))

    worker = threading.Thread(target=switch)
    worker.start()
    try:
        for run in range(40):
            proc = ctx.start("-s", "-d", ctx.path("link"))
            ctx.wait_watching(proc, lambda inodes: len(inodes) >= 3)
            watched = ctx.watched_inodes(proc)
            check(watched in trees,
                  f"run {run}: watched {sorted(watched)}, trees "
                  f"{[sorted(t) for t in trees]}")
            ctx.finish()
    finally:
        stop.set()
        worker.join()


@case(wine=False, subtree=True)
def watched_directory_renamed_away(ctx):
    for args in ([], ["-s"]):
        os.mkdir(ctx.path("top"))
        proc = ctx.start("-d", ctx.path("top"), *args)
        ctx.wait_armed(proc, ctx.path("top"))
        os.rename(ctx.path("top"), ctx.root + ".away")
        with labelled(f"{args}", then=lambda: os.rmdir(ctx.root + ".away")):
            ctx.expect_exit(proc)


@case()
def time_limit_is_kept(ctx):
    # The limit is in milliseconds: not over before it, nor long after it.
    for limit in (400, 1500):
        started = time.monotonic()
        status, out, err = ctx.run("-t", str(limit))
        took = time.monotonic() - started
        check(status == 0, f"-t {limit}: status {status}, {err!r}")
        check(limit / 1000 <= took < limit / 1000 + 3.0,
              f"-t {limit} ended after {took:.3f} s")


@case()
def time_limit_ends_wait(ctx):
    # Each of these is a short or zero limit: the wait ends by itself.
    for args in (["-t", "0"], ["-t", "300"], ["-t", "--help"],
                 ["-t", "abc"], ["-t", ""], ["-t", " \t12ms"],
                 ["-t", "+40"], ["-t", "-s"], ["-t", "5", "-s"],
                 ["-t", "99999999999", "-t", "1"]):
        status, out, err = ctx.run(*args)
        check(status == 0, f"{args}: status {status}, {err!r}")
        check(out == b"" and err == b"", f"{args}: output {out!r} {err!r}")


@case()
def long_limits_keep_waiting(ctx):
    # Minus one is no limit; numbers beyond 32 bits saturate to long waits;
    # other negative numbers are limits above 0x7FFFFFFF ms.
    for n, value in enumerate(("-1", "99999999999", "-99999999999", "-2",
                               "4294967295", "2147483648")):
        proc = ctx.start("-t", value)
        ctx.wait_armed(proc)
        ctx.expect_running(proc)
        write(ctx.path(f"new{n}"))
        ctx.expect_exit(proc)


@case(wine=False)
def stopped_and_continued_wait_resumes(ctx):
    proc = ctx.start("-t", "-1")
    ctx.wait_armed(proc)
    os.kill(proc.pid, signal.SIGSTOP)
    os.kill(proc.pid, signal.SIGCONT)
    ctx.expect_running(proc)
    write(ctx.path("new"))
    ctx.expect_exit(proc)
