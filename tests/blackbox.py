#!/usr/bin/env python3
"""Black-box tests: run the built tolvane on real temporary directories.

  blackbox.py --program PATH [--wine WINE] CASE   run one case
  blackbox.py --list [--wine WINE]                list the cases, one a line

Every case arms the watch first and changes the tree only once the watch is
seen armed: the kernel lists a process's inotify watches in
/proc/PID/fdinfo, and under Wine those of wineserver, which holds the
watches of every Windows process (only the server of this suite's own
prefix is read). Every process a case starts is ended by the case, within a
deadline.
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

ARMED_DEADLINE = 20.0  # seconds to wait for the watch to be armed
EXIT_DEADLINE = 10.0  # seconds to wait for an exit that must come

CASES = {}


def case(native=True, wine=True):
    """Registers a case for the native build, the Windows one, or both."""

    def register(function):
        CASES[function.__name__] = (function, native, wine)
        return function

    return register


class Failure(Exception):
    pass


class Skip(Exception):
    """The machine cannot run the case; the reason is printed."""


SKIP_STATUS = 77


class Context:
    def __init__(self, program, wine, root):
        self.program = program
        self.wine = wine
        self.root = root
        self.procs = []
        # A window in which a wrong wake-up would show: negative checks only.
        self.quiet = 1.0 if wine else 0.3
        self.newline = b"\r\n" if wine else b"\n"

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def start(self, *args, cwd=None, prefix=(), setup=None,
              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=None):
        """Starts tolvane with args; prefix is a command that runs it (and
        ends by exec'ing it, so that the process is tolvane's own); setup
        runs in the child just before it; env adds to the environment."""
        command = ([self.wine, self.program] if self.wine else [self.program])
        environment = dict(os.environ)
        if self.wine:
            # Wine reads the command line and file names in the Unix
            # locale's character set.
            environment["LC_ALL"] = "C.UTF-8"
        environment.update(env or {})
        proc = subprocess.Popen(
            list(prefix) + command + list(args),
            cwd=cwd or self.root,
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=stderr,
            start_new_session=True,
            preexec_fn=setup,
            env=environment,
        )
        self.procs.append(proc)
        return proc

    def run(self, *args, cwd=None, setup=None, env=None):
        """Runs tolvane to its end; returns (status, stdout, stderr)."""
        proc = self.start(*args, cwd=cwd, setup=setup, env=env)
        try:
            out, err = proc.communicate(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"tolvane {list(args)} did not end in time")
        return proc.returncode, out, err

    def watched_inodes(self, proc):
        """The inodes that the watching process has inotify watches on."""
        if self.wine:
            # Another suite's server, with a prefix of its own, may be
            # running at the same time.
            mine = f"WINEPREFIX={os.environ.get('WINEPREFIX', '')}"
            pids = [p for p in os.listdir("/proc") if p.isdigit()
                    and read_text(f"/proc/{p}/comm").startswith("wineserver")
                    and mine in read_text(f"/proc/{p}/environ").split("\0")]
        elif getattr(proc, "traced", False):
            # Started under strace: the watching process is its child.
            pids = read_text(f"/proc/{proc.pid}/task/{proc.pid}/children"
                             ).split()
        else:
            pids = [str(proc.pid)]
        inodes = set()
        for pid in pids:
            fd_dir = f"/proc/{pid}/fdinfo"
            try:
                names = os.listdir(fd_dir)
            except OSError:
                continue
            for name in names:
                for line in read_text(f"{fd_dir}/{name}").splitlines():
                    if line.startswith("inotify wd:"):
                        for field in line.split():
                            if field.startswith("ino:"):
                                inodes.add(int(field[4:], 16))
        return inodes

    def wait_armed(self, proc, *directories):
        """Returns once a watch covers every directory given (by default the
        root); under Wine only the top one, which is all Wine 8 watches (the
        wine_call case checks that the subtree is asked for)."""
        dirs = directories or (self.root,)
        if self.wine:
            dirs = dirs[:1]
        wanted = {os.stat(d).st_ino for d in dirs}
        self.wait_watching(proc, lambda inodes: wanted <= inodes)

    def wait_watching(self, proc, ready):
        """Returns once ready(the inodes proc watches) holds."""
        deadline = time.monotonic() + ARMED_DEADLINE
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                out, err = proc.communicate()
                raise Failure(f"tolvane ended before it was armed: status "
                              f"{proc.returncode}, stderr {err!r}")
            if ready(self.watched_inodes(proc)):
                return
            time.sleep(0.005)
        raise Failure("the watch was not armed in time")

    def expect_exit(self, proc, status=0):
        try:
            out, err = proc.communicate(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure("tolvane did not end after the change")
        check(proc.returncode == status,
              f"status {proc.returncode}, expected {status}; stderr {err!r}")
        check(out == b"", f"unexpected output {out!r}")
        check(err == b"", f"unexpected error output {err!r}")

    def expect_running(self, proc, seconds=None,
                       why="though nothing changed"):
        """Fails if proc ends within seconds (by default the quiet
        window)."""
        try:
            proc.wait(timeout=seconds or self.quiet)
        except subprocess.TimeoutExpired:
            return
        raise Failure(f"tolvane ended with status {proc.returncode} {why}")

    def expect_outside_tree(self, proc):
        """Once armed, no thread of the process keeps a working directory
        in the tree it watches: every one becomes /. (With -s the top is
        watched before the walk below it is over.)"""
        deadline = time.monotonic() + ARMED_DEADLINE
        while True:
            tasks = os.listdir(f"/proc/{proc.pid}/task")
            cwds = set()
            for task in tasks:
                try:
                    cwds.add(os.readlink(f"/proc/{proc.pid}/task/{task}/cwd"))
                except OSError:
                    pass  # a walker thread that has just ended
            if cwds == {"/"}:
                return
            if time.monotonic() > deadline:
                raise Failure(f"working directories {sorted(cwds)} once "
                              "armed, not /")
            time.sleep(0.005)

    def finish(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()


def remove_tree(root):
    """Removes root, also where it is deeper than a whole path may be."""
    subprocess.run(["rm", "-rf", "--one-file-system", root], timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def check(condition, message):
    if not condition:
        raise Failure(message)


def write(path, data=b"x"):
    with open(path, "wb") as f:
        f.write(data)


def make_tree(ctx):
    """root/{file, sub/{subfile, deep/deepfile, .git/hooks}}"""
    os.makedirs(ctx.path("sub", "deep"))
    os.makedirs(ctx.path("sub", ".git", "hooks"))
    write(ctx.path("file"), b"hello")
    write(ctx.path("sub", "subfile"), b"hello")
    write(ctx.path("sub", "deep", "deepfile"), b"hello")


def tree_dirs(ctx):
    return (ctx.root, ctx.path("sub"), ctx.path("sub", "deep"),
            ctx.path("sub", ".git"), ctx.path("sub", ".git", "hooks"))


USAGE = [
    b"Usage: tolvane [-d path] [-s] [-t milliseconds]",
    b"If -d is not given, tolvane will wait for changes in the current "
    b"directorty",
    b"If -s is given, subdirectories will also be monitored",
    b"If -t is given, a timeout of the given milliseconds is used",
]


# Usage, options and the failure line ---------------------------------------

@case()
def help_text(ctx):
    for args in (["--help"], ["-d", "nope", "-s", "-t", "5", "--help"],
                 ["--help", "-d"]):
        status, out, err = ctx.run(*args)
        check(status == 0, f"{args}: status {status}")
        check(out == ctx.newline.join(USAGE) + ctx.newline,
              f"{args}: usage text {out!r}")
        check(err == b"", f"{args}: error output {err!r}")


@case(wine=False)
def output_into_closed_pipe(ctx):
    # A reader that is gone makes the write fail, which changes nothing.
    for args, status, stream in ((["--help"], 0, "stdout"),
                                 (["-d", "nope"], 1, "stderr")):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            proc = ctx.start(*args, **{stream: writer})
        finally:
            os.close(writer)
        try:
            proc.wait(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"{args}: tolvane did not end")
        check(proc.returncode == status,
              f"{args} into a closed pipe: status {proc.returncode}")


def expect_failure(ctx, args, line, setup=None):
    """tolvane args ends with status 1 and exactly line on standard error."""
    status, out, err = ctx.run(*args, setup=setup)
    check(status == 1, f"{args[:4]}: status {status}")
    check(out == b"", f"{args[:4]}: output {out!r}")
    check(err == line + ctx.newline, f"{args[:4]}: error output {err[:100]!r}")


@case()
def failure_line(ctx):
    write(ctx.path("plainfile"))
    # A path is shown as given, relative or not, and never read as a format.
    for args, shown in ((["-d", "nope"], b"nope"),
                        (["-d", "nope/../nope2", "-s"], b"nope/../nope2"),
                        (["-d", "%s%n%x"], b"%s%n%x"),
                        (["-d", "plainfile"], b"plainfile"),
                        (["-d", "--help"], b"--help"),
                        (["-d", "nope", "-t", "0"], b"nope")):
        expect_failure(ctx, args, b"Failed to monitor '" + shown + b"'")


@case()
def missing_value(ctx):
    for args, option in ((["-d"], b"-d"), (["-t"], b"-t"),
                         (["-s", "-d", ctx.root, "-t"], b"-t")):
        expect_failure(ctx, args, b"Missing value for '" + option + b"'")


@case()
def overlong_path_refused(ctx):
    # Longer than the path buffer: MAX_PATH on Windows, PATH_MAX on Linux.
    value = "a" * 300 if ctx.wine else "a/" * 2100
    expect_failure(ctx, ["-d", value],
                   b"Failed to monitor '" + value.encode() + b"'")


@case(wine=False)
def long_path_watched_native(ctx):
    deep = ctx.root
    while len(deep) < 300:
        deep = os.path.join(deep, "d" * 40)
    os.makedirs(deep)
    proc = ctx.start("-d", deep)
    ctx.wait_armed(proc, deep)
    write(os.path.join(deep, "new"))
    ctx.expect_exit(proc)


@case(wine=False)
def deleted_current_directory(ctx):
    gone = ctx.path("gone")
    os.mkdir(gone)

    # The child enters the directory, which is removed before tolvane runs.
    def enter_and_remove():
        os.chdir(gone)
        os.rmdir(gone)

    expect_failure(ctx, [], b"Failed to monitor '.'", setup=enter_and_remove)


@case(wine=False)
def current_directory_too_long(ctx):
    # Made and entered one name at a time, as no whole path this long can be
    # handed to the kernel.
    def enter_deep_directory():
        for _ in range(25):  # over 5,000 characters
            os.mkdir("c" * 200)
            os.chdir("c" * 200)

    expect_failure(ctx, [], b"Failed to monitor '.'",
                   setup=enter_deep_directory)


def path_of_length(base, length):
    """A path below base of exactly length characters."""
    path = base
    while len(path) < length:
        room = length - len(path)
        path = os.path.join(path, "c" * (200 if room > 203 else room - 1))
    return path


@case(wine=False)
def current_directory_at_longest_length(ctx):
    # The buffer holds PATH_MAX bytes with the zero: a current directory of
    # 4095 characters is watched, one of 4096 is refused.
    longest = path_of_length(ctx.root, 4095)
    os.makedirs(longest)
    proc = ctx.start(cwd=longest)
    ctx.wait_armed(proc, longest)
    directory = os.open(longest, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.close(os.open("new", os.O_CREAT | os.O_WRONLY, dir_fd=directory))
    finally:
        os.close(directory)
    ctx.expect_exit(proc)

    parent, name = os.path.split(path_of_length(ctx.path("x"), 4096))
    os.makedirs(parent)

    def enter_one_too_long():
        os.chdir(parent)
        os.mkdir(name)
        os.chdir(name)

    expect_failure(ctx, [], b"Failed to monitor '.'",
                   setup=enter_one_too_long)


# Which directory is watched ------------------------------------------------

@case()
def default_is_current_directory(ctx):
    # A bare word is ignored, and so is an empty -d: the current directory is
    # watched in each case.
    os.mkdir(ctx.path("other"))
    for n, args in enumerate(([], ["other"], ["-d", ""],
                              ["-d", "other", "-d", ""])):
        proc = ctx.start(*args)
        ctx.wait_armed(proc)
        write(ctx.path(f"new{n}"))
        ctx.expect_exit(proc)


def expect_watching_only(ctx, proc, watched, other):
    """The wait goes on after a change in other and ends at one in
    watched."""
    ctx.wait_armed(proc, watched)
    write(os.path.join(other, "new"))
    ctx.expect_running(proc)
    write(os.path.join(watched, "new"))
    ctx.expect_exit(proc)


@case()
def later_path_wins(ctx):
    os.mkdir(ctx.path("first"))
    os.mkdir(ctx.path("second"))
    proc = ctx.start("-d", "first", "-d", "second")
    expect_watching_only(ctx, proc, ctx.path("second"), ctx.path("first"))


@case()
def top_directory_through_symlink(ctx):
    os.mkdir(ctx.path("real"))
    os.symlink("real", ctx.path("link"))
    for n, args in enumerate((["-d", "link"], ["-d", "link", "-s"])):
        proc = ctx.start(*args)
        ctx.wait_armed(proc, ctx.path("real"))
        write(ctx.path("real", f"new{n}"))
        ctx.expect_exit(proc)


# What ends the wait --------------------------------------------------------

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


def append(path):
    with open(path, "ab") as f:
        f.write(b"more")


def overwrite(path):
    with open(path, "r+b") as f:
        f.write(b"HELLO")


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


@case()
def each_change_kind_ends_subtree_wait(ctx):
    run_change_kinds(ctx, ["-s"])


@case()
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


@case()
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


@case(wine=False)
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


# The subtree ---------------------------------------------------------------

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


@case()
def subtree_create_in_subdirectory(ctx):
    subtree_change(ctx, lambda: write(ctx.path("sub", "new")))


@case()
def subtree_create_deep(ctx):
    subtree_change(ctx, lambda: os.mkdir(ctx.path("sub", "deep", "newdir")))


@case()
def subtree_write_deep(ctx):
    subtree_change(ctx, lambda: append(ctx.path("sub", "deep", "deepfile")))


@case()
def subtree_delete_deep(ctx):
    subtree_change(ctx, lambda: os.remove(ctx.path("sub", "deep", "deepfile")))


@case(wine=False)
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


# The watched directory going away ------------------------------------------

@case(wine=False)
def watched_directory_removed(ctx):
    # The directory is empty: its own removal is the only change. Wine 8
    # does not report it, as it does not report the renaming away.
    for args in ([], ["-s"]):
        os.mkdir(ctx.path("top"))
        proc = ctx.start("-d", "top", *args)
        ctx.wait_armed(proc, ctx.path("top"))
        os.rmdir(ctx.path("top"))
        ctx.expect_exit(proc)


@case(wine=False)
def current_directory_removed_or_replaced(ctx):
    # The watched directory is the one tolvane was started in; its working
    # directory must not keep the kernel from reporting the removal.
    rows = (((), False), (["-d", "."], False), ((), True), (["-s"], False),
            (["-s"], True))
    for n, (args, replace) in enumerate(rows):
        top = ctx.path(f"top{n}")
        os.mkdir(top)
        proc = ctx.start(*args, cwd=top)
        try:
            ctx.wait_armed(proc, top)
            ctx.expect_outside_tree(proc)
            if replace:
                os.mkdir(top + ".new")
                os.rename(top + ".new", top)
            else:
                os.rmdir(top)
            ctx.expect_exit(proc)
        except Failure as e:
            raise Failure(f"{args}, {'replaced' if replace else 'removed'}: "
                          f"{e}")


@case(wine=False)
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
    for args, count in (([], 1), (["-s"], 4)):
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


@case(wine=False)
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
        try:
            ctx.expect_exit(proc)
        except Failure as e:
            raise Failure(f"{' '.join(command)} {name}: {e}")


@case(wine=False)
def switched_link_watches_one_tree(ctx):
    # -d LINK -s while another process switches the link between two trees:
    # each run watches all of one tree and nothing of the other.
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


@case(wine=False)
def watched_directory_renamed_away(ctx):
    os.mkdir(ctx.path("top"))
    proc = ctx.start("-d", ctx.path("top"))
    ctx.wait_armed(proc, ctx.path("top"))
    os.rename(ctx.path("top"), ctx.root + ".away")
    try:
        ctx.expect_exit(proc)
    finally:
        os.rmdir(ctx.root + ".away")


# Windows: the kernel call and every name ------------------------------------

@case(native=False)
def wine_call(ctx):
    # Wine's file channel traces each FindFirstChangeNotification call with
    # its path, subtree flag and filter: what the program asks the kernel.
    os.mkdir(ctx.path("sub"))
    for args, shown, subtree in ((["-d", "sub"], 'L"sub"', "0"),
                                 (["-d", "sub", "-s"], 'L"sub"', "1"),
                                 (["-s", "-d", "caf\u00e9"],
                                  'L"caf\\00e9"', "1")):
        status, out, err = ctx.run(*args, "-t", "0",
                                   env={"WINEDEBUG": "trace+file"})
        calls = [line.split(":", 3)[3].split()[1:]
                 for line in err.decode("utf-8", "replace").splitlines()
                 if "trace:file:FindFirstChangeNotification" in line]
        check(calls == [[shown, subtree, "1f"]],
              f"{args}: kernel calls {calls}, expected "
              f"{[[shown, subtree, '1f']]}")


def expect_watched(ctx, directory, label):
    """tolvane -d directory is armed on it, and a file made there ends the
    wait."""
    proc = ctx.start("-d", directory)
    try:
        ctx.wait_armed(proc, ctx.path(directory))
        write(ctx.path(directory, "new"))
        ctx.expect_exit(proc)
    except Failure as e:
        raise Failure(f"{label}: {e}")


NAMES = ("caf\u00e9", "\u041f\u0440\u0438\u0432\u0435\u0442",
         "\u65e5\u672c\u8a9e", "\U0001F600", "\u00e9t\u00e9 \U0001F31E")


@case()
def every_name_watched(ctx):
    # Accented Latin, Cyrillic, CJK and emoji: each is watched, and each
    # that is missing is named byte for byte in the failure line.
    for name in NAMES:
        os.mkdir(ctx.path(name))
        expect_watched(ctx, name, repr(name))
        expect_failure(ctx, ["-d", name + "-missing"],
                       f"Failed to monitor '{name}-missing'".encode())
    # Started inside such a directory, without -d.
    proc = ctx.start(cwd=ctx.path(NAMES[1]))
    ctx.wait_armed(proc, ctx.path(NAMES[1]))
    write(ctx.path(NAMES[1], "new2"))
    ctx.expect_exit(proc)


def path_of_units(char, units):
    """A relative path of exactly units UTF-16 units, mostly of char, in
    components a Linux file system takes (at most 255 bytes)."""
    width = 2 if ord(char) > 0xFFFF else 1
    per = 240 // len(char.encode())
    parts, used = [], 0
    while units - used > 200 and units - used - (per * width + 1) >= 1:
        parts.append(char * per)
        used += per * width + 1
    parts.append("a" * (units - used))
    return "/".join(parts)


@case(native=False)
def longest_path_in_utf16_units(ctx):
    # Windows counts MAX_PATH in UTF-16 units, whatever the UTF-8 length: a
    # path of 259 is watched, one of 260 refused. Wine itself would take
    # longer ones.
    for char in ("a", "\u65e5", "\U0001F600"):
        longest = path_of_units(char, 259)
        os.makedirs(ctx.path(longest))
        expect_watched(ctx, longest, f"259 units of {char!r}")
        over = path_of_units(char, 260)
        os.makedirs(ctx.path(over))
        expect_failure(ctx, ["-d", over],
                       f"Failed to monitor '{over}'".encode())


@case(native=False)
def no_best_fit_in_cyrillic_locale(ctx):
    # In a Cyrillic code page "caf\u00e9" would best-fit to "cafe". The
    # locale is built into the case's own directory, not installed.
    locales = ctx.path("locales")
    os.mkdir(locales)
    made = subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8",
                           os.path.join(locales, "ru_RU.UTF-8")],
                          capture_output=True, timeout=60)
    if made.returncode not in (0, 1) or not os.path.isdir(
            os.path.join(locales, "ru_RU.UTF-8")):
        raise Skip("localedef cannot make ru_RU.UTF-8: "
                   f"{made.stderr.decode(errors='replace').strip()}")
    os.mkdir(ctx.path("cafe"))
    os.mkdir(ctx.path("caf\u00e9"))
    russian = {"LOCPATH": locales, "LC_ALL": "ru_RU.UTF-8"}
    proc = ctx.start("-d", "caf\u00e9", env=russian)
    expect_watching_only(ctx, proc, ctx.path("caf\u00e9"), ctx.path("cafe"))


# Network and FUSE file systems ----------------------------------------------

class BindFs:
    """A backing directory shown through FUSE by bindfs at mnt. A change
    made in the backing directory, not through the mount, reaches the mount
    as a change on a file server does: inotify never hears of it."""

    def __init__(self, back, mnt):
        self.back, self.mnt = back, mnt

    def __enter__(self):
        if shutil.which("bindfs") is None:
            raise Skip("bindfs is not installed")
        os.makedirs(self.back, exist_ok=True)
        os.makedirs(self.mnt, exist_ok=True)
        made = subprocess.run(["bindfs", self.back, self.mnt],
                              capture_output=True, timeout=EXIT_DEADLINE)
        if made.returncode != 0:
            raise Skip("bindfs cannot mount here: "
                       f"{made.stderr.decode(errors='replace').strip()}")
        return self

    def __exit__(self, *exception):
        for command in (["fusermount", "-u", self.mnt],
                        ["umount", "-l", self.mnt]):
            if subprocess.run(command, capture_output=True,
                              timeout=EXIT_DEADLINE).returncode == 0:
                break


class Sshfs:
    """A directory served by an sshd of the test's own on 127.0.0.1 (a
    free port, host and client keys made for the run, no PAM), mounted at
    mnt with sshfs. A change made in the served directory is a change on
    the server: it reaches the mount only through SFTP, whose files have
    no inode numbers of their own."""

    # The client's caches (listings for 20 s, names and attributes for 1 s)
    # would only delay what the tests look at, and let a change made on
    # the server before arming show after it.
    def __init__(self, ctx, served, mnt,
                 options=("dir_cache=no", "attr_timeout=0",
                          "entry_timeout=0")):
        self.ctx, self.served, self.mnt = ctx, served, mnt
        self.options = options
        self.sshd = None

    def _run(self, *command):
        return subprocess.run(command, capture_output=True,
                              timeout=EXIT_DEADLINE)

    def __enter__(self):
        for tool in ("sshd", "sshfs", "ssh-keygen"):
            if shutil.which(tool, path=os.environ.get("PATH", "") +
                            ":/usr/sbin") is None:
                raise Skip(f"{tool} is not installed")
        keys = self.ctx.path("ssh")
        os.makedirs(keys)
        os.makedirs(self.served, exist_ok=True)
        os.makedirs(self.mnt, exist_ok=True)
        for name in ("host", "client"):
            self._run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                      os.path.join(keys, name))
        shutil.copy(os.path.join(keys, "client.pub"),
                    os.path.join(keys, "authorized_keys"))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        config = os.path.join(keys, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\n"
                    f"HostKey {keys}/host\nPidFile {keys}/sshd.pid\n"
                    f"AuthorizedKeysFile {keys}/authorized_keys\n"
                    "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\n"
                    "Subsystem sftp internal-sftp\n")
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.sshd = subprocess.Popen(
            ["/usr/sbin/sshd", "-D", "-e", "-f", config],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        user = pwd.getpwuid(os.geteuid()).pw_name
        command = ["sshfs", "-p", str(port), "-o",
                   ",".join(("IdentityFile=" + os.path.join(keys, "client"),
                             "StrictHostKeyChecking=no",
                             "UserKnownHostsFile=/dev/null", "BatchMode=yes",
                             "LogLevel=ERROR") + tuple(self.options)),
                   f"{user}@127.0.0.1:{self.served}", self.mnt]
        deadline = time.monotonic() + ARMED_DEADLINE
        while True:
            # The server listens a moment after it starts.
            made = self._run(*command)
            if made.returncode == 0:
                return self
            if self.sshd.poll() is not None or time.monotonic() > deadline:
                said = made.stderr.decode(errors="replace").strip()
                self.__exit__()
                raise Skip(f"sshfs cannot mount here: {said}")
            time.sleep(0.05)

    def __exit__(self, *exception):
        for command in (["fusermount3", "-u", self.mnt],
                        ["fusermount", "-u", self.mnt],
                        ["umount", "-l", self.mnt]):
            if shutil.which(command[0]) and \
                    self._run(*command).returncode == 0:
                break
        if self.sshd is not None:
            self.sshd.kill()
            self.sshd.wait()
            self.sshd.stderr.close()


def next_second():
    """Waits until the clock's whole second has turned, so that the
    set-up's changes fall before the second in which the watch is armed,
    where a file system keeps times in whole seconds (as SFTP does)."""
    now = time.time()
    time.sleep(int(now) + 1.02 - now)


def wait_scanned(ctx, proc, *directories):
    """Returns once the watch is armed and the first scan, the baseline, is
    over: the process then blocks in poll with a time of its own (the scan
    itself polls with none)."""
    ctx.wait_armed(proc, *directories)
    deadline = time.monotonic() + ARMED_DEADLINE
    while time.monotonic() < deadline:
        if is_first_scan_over(proc):
            return
        if proc.poll() is not None:
            raise Failure(f"tolvane ended with status {proc.returncode} "
                          "before its first scan was over")
        time.sleep(0.01)
    raise Failure("the first scan was not over in time")


# Long enough for several scans, which start at least 1 s apart.
SCANS_QUIET = 3.5


def settle(seconds=0.02):
    """Lets the set-up's changes fall before the clock tick in which the
    watch is armed: the baseline scan counts an entry changed from that
    tick on (from that second, where times are in whole seconds) as a
    change made after arming. A tick is at most 10 ms."""
    time.sleep(seconds)


def remote_change_kinds(back, change_time=True):
    """(name, change) pairs made in the backing directory; with
    change_time, also those that only the change time shows."""
    def path(*parts):
        return os.path.join(back, *parts)

    only_change_time = (
        ("extended attribute",
         lambda: os.setxattr(path("file"), "user.tolvane", b"1")),
    )
    return only_change_time * change_time + (
        ("create file", lambda: write(path("new"))),
        ("create directory", lambda: os.mkdir(path("newdir"))),
        ("delete file", lambda: os.remove(path("file"))),
        ("delete directory", lambda: os.rmdir(path("emptydir"))),
        ("rename file", lambda: os.rename(path("file"), path("f2"))),
        ("append (size)", lambda: append(path("file"))),
        ("overwrite (last write)", lambda: overwrite(path("file"))),
        ("permissions", lambda: os.chmod(path("file"), stat.S_IRUSR)),
        ("set last-write time",
         lambda: os.utime(path("file"), (1000000, 1000000))),
    )


def expect_remote_changes(ctx, back, mnt, reset, before_start,
                          change_time=True):
    """Each change kind made in back ends a wait on mnt, with and without
    -s; reset makes back's tree anew, before_start lets the set-up fall
    before the watch is armed."""
    failures = []
    for args in ([], ["-s"]):
        for name, change in remote_change_kinds(back, change_time):
            reset(back)
            before_start()
            # A limit far off must not hold back the next scan.
            proc = ctx.start("-d", mnt, *args, "-t", "60000")
            try:
                wait_scanned(ctx, proc, mnt)
                change()
                ctx.expect_exit(proc)
            except Failure as e:
                failures.append(f"{args} {name}: {e}")
            finally:
                ctx.finish()
    check(not failures, "; ".join(failures))


def reset_back(back):
    for entry in os.listdir(back):
        remove_tree(os.path.join(back, entry))
    write(os.path.join(back, "file"), b"hello")
    os.mkdir(os.path.join(back, "emptydir"))


@case(wine=False)
def remote_changes_end_wait(ctx):
    # Each change kind made beside the mount, with and without -s.
    back, mnt = ctx.path("back"), ctx.path("mnt")
    with BindFs(back, mnt):
        expect_remote_changes(ctx, back, mnt, reset_back, settle)


@case(wine=False)
def remote_mount_inside_local_tree(ctx):
    # With -s, a FUSE mount inside a local tree is scanned, and a change
    # two levels down beside it ends the wait. Without -s, a change two
    # levels down is below the watch, and the scans leave it alone.
    # Only the mount is a root of the scan, not each of its 70
    # directories (the table holds 64), and its own attributes count as
    # those of any subdirectory do.
    back = ctx.path("back")
    os.makedirs(os.path.join(back, "a", "b"))
    for i in range(70):
        os.makedirs(os.path.join(back, "many", f"d{i}"))
    mnt = ctx.path("top", "local", "mnt")
    with BindFs(back, mnt):
        for change in (lambda: write(os.path.join(back, "a", "b", "new")),
                       lambda: os.chmod(back, 0o700)):
            settle()
            proc = ctx.start("-s", "-d", ctx.path("top"))
            wait_scanned(ctx, proc, ctx.path("top"), ctx.path("top", "local"),
                         mnt, os.path.join(mnt, "a", "b"),
                         os.path.join(mnt, "many", "d69"))
            change()
            ctx.expect_exit(proc)
        os.chmod(back, 0o755)

        settle()
        proc = ctx.start("-d", mnt)
        wait_scanned(ctx, proc, mnt)
        write(os.path.join(back, "a", "b", "new2"))
        os.chmod(os.path.join(back, "a", "b"), 0o700)
        ctx.expect_running(proc, SCANS_QUIET,
                           "on a change below a watch without -s")
        write(os.path.join(back, "new"))
        ctx.expect_exit(proc)


@case(wine=False)
def remote_top_itself(ctx):
    # The watched remote directory's own attributes do not count; its
    # removal, or its replacement by another (empty) directory of the same
    # name, on the server's side, ends the wait.
    back, mnt = ctx.path("back"), ctx.path("mnt")
    sub = os.path.join(back, "sub")
    with BindFs(back, mnt):
        for name, change in (
                ("removed", lambda: os.rmdir(sub)),
                ("replaced", lambda: (os.rename(sub, sub + ".old"),
                                      os.mkdir(sub)))):
            for args in ([], ["-s"]):
                label = f"{name} {args}"
                remove_tree(sub)
                remove_tree(sub + ".old")
                os.mkdir(sub)
                settle()
                proc = ctx.start("-d", os.path.join(mnt, "sub"), *args)
                try:
                    wait_scanned(ctx, proc, os.path.join(mnt, "sub"))
                    os.chmod(sub, 0o700)
                    ctx.expect_running(proc, SCANS_QUIET,
                                       "on the top's own permissions")
                    change()
                    ctx.expect_exit(proc)
                except Failure as e:
                    raise Failure(f"{label}: {e}")
                finally:
                    ctx.finish()


@case(wine=False)
def inotify_event_during_remote_scan(ctx):
    # A change that inotify hears of (here in the local part of a tree with
    # a remote mount in it, which only the scan reads) ends the wait at
    # once, also in the middle of a long scan, rather than when the scan is
    # over. strace makes each stat take 5 ms, so that the first scan of the
    # mount's 3,000 files takes 15 s, longer than the wait may take to end.
    need_strace()
    back, top = ctx.path("back"), ctx.path("top")
    mnt = os.path.join(top, "mnt")
    os.makedirs(back)
    for j in range(3000):
        os.close(os.open(os.path.join(back, f"f{j}"),
                         os.O_CREAT | os.O_WRONLY))
    with BindFs(back, mnt):
        settle()
        proc = ctx.start(
            "-s", "-d", top,
            prefix=("strace", "-f", "-qq", "-o", "/dev/null",
                    "-e", "trace=newfstatat",
                    "-e", "inject=newfstatat:delay_enter=5000", "--"),
            # LeakSanitizer cannot run under ptrace.
            env={"ASAN_OPTIONS": "detect_leaks=0"})
        proc.traced = True
        ctx.wait_armed(proc, top, mnt)
        # Armed once its working directory is / again; the scan follows.
        deadline = time.monotonic() + ARMED_DEADLINE
        while True:
            pids = read_text(f"/proc/{proc.pid}/task/{proc.pid}/children"
                             ).split()
            try:
                if pids and os.readlink(f"/proc/{pids[0]}/cwd") == "/":
                    break
            except OSError:
                pass
            check(time.monotonic() < deadline, "the watch was not armed")
            time.sleep(0.005)
        write(os.path.join(top, "new"))
        ctx.expect_exit(proc)


@case(wine=False)
def remote_tree_only_read_keeps_waiting(ctx):
    # Reading the whole tree, through the mount and beside it, changes
    # nothing the scans count (access times are left out).
    back, mnt = ctx.path("back"), ctx.path("mnt")
    for i in range(30):
        os.makedirs(os.path.join(back, f"d{i % 3}", f"e{i}"))
        write(os.path.join(back, f"d{i % 3}", f"e{i}", "file"), b"text\n")
    with BindFs(back, mnt):
        for args in ([], ["-s"]):
            settle()
            proc = ctx.start("-d", mnt, *args)
            wait_scanned(ctx, proc, mnt)
            ended = time.monotonic() + SCANS_QUIET
            while time.monotonic() < ended:
                for where in (mnt, back):
                    subprocess.run(["grep", "-r", "-q", "nothing", where],
                                   timeout=EXIT_DEADLINE)
                    os.listdir(where)
                check(proc.poll() is None,
                      f"{args}: reading the tree ended the wait")
                time.sleep(0.2)
            write(os.path.join(back, f"after{len(args)}"))
            ctx.expect_exit(proc)


def is_first_scan_over(proc):
    """Whether the process blocks in poll with a time of its own, as it
    does once its first scan is over."""
    fields = read_text(f"/proc/{proc.pid}/syscall").split()
    return len(fields) > 3 and fields[0] in ("7", "271") and \
        fields[3] != "0x0"


def in_baseline(proc):
    """Whether the process is armed (its working directory is / again) and
    its threads are gone, but its first scan is not over: it is not yet
    blocked in poll with a time of its own."""
    try:
        if len(os.listdir(f"/proc/{proc.pid}/task")) != 1 or \
                os.readlink(f"/proc/{proc.pid}/cwd") != "/":
            return False
    except OSError:
        return False
    return not is_first_scan_over(proc)


@case(wine=False)
def remote_change_during_baseline(ctx):
    # The first scan, the baseline, takes a while on many remote files. A
    # change made once the watch is armed, while the baseline runs, to an
    # entry it has not reached yet, must end the wait too: at once, or, if
    # FUSE's attribute cache still showed the entry as it was, at the next
    # scan (on 5,000 files, about 20 times the baseline's length later).
    back, mnt = ctx.path("back"), ctx.path("mnt")
    os.makedirs(back)
    for j in range(5000):
        os.close(os.open(os.path.join(back, f"f{j}"),
                         os.O_CREAT | os.O_WRONLY))
    with BindFs(back, mnt):
        last = [n for n in os.listdir(mnt)][-1]  # the scan's order
        for args in ([], ["-s"]):
            # On a machine too busy to see the baseline running, try again:
            # the change must end the wait either way.
            tried = False
            for attempt in range(3):
                settle()
                proc = ctx.start("-d", mnt, *args)
                try:
                    ctx.wait_armed(proc, mnt)
                    deadline = time.monotonic() + ARMED_DEADLINE
                    while not in_baseline(proc) and \
                            not is_first_scan_over(proc):
                        check(proc.poll() is None and
                              time.monotonic() < deadline,
                              "the walk did not end")
                        time.sleep(0.001)
                    during = in_baseline(proc)
                    append(os.path.join(back, last))
                    during = during and in_baseline(proc)
                    ctx.expect_exit(proc)
                except Failure as e:
                    raise Failure(f"{args}: {e}")
                finally:
                    ctx.finish()
                if during:
                    tried = True
                    break
            check(tried, f"{args}: in 3 attempts the baseline was over "
                  "before the change: the window was not tried")


def reset_served(served):
    for entry in os.listdir(served):
        remove_tree(os.path.join(served, entry))
    os.makedirs(os.path.join(served, "sub", "inner"))
    write(os.path.join(served, "file"), b"hello")
    write(os.path.join(served, "sub", "subfile"), b"hello")
    os.mkdir(os.path.join(served, "emptydir"))


@case(wine=False)
def sshfs_changes_end_wait(ctx):
    # A real SFTP server: each kind of change made on the server's side
    # ends the wait, with and without -s.
    # (SFTP shows no change time: changes only it would show are left out.)
    served, mnt = ctx.path("served"), ctx.path("mnt")
    with Sshfs(ctx, served, mnt):
        expect_remote_changes(ctx, served, mnt, reset_served, next_second,
                              change_time=False)


@case(wine=False)
def sshfs_reads_and_forgotten_inodes_keep_waiting(ctx):
    # Reading the tree on the server and through the mount changes nothing.
    # Nor does the kernel's forgetting its cached inodes (drop_caches, as
    # memory pressure does), after which sshfs numbers them anew; a
    # directory replaced on the server by another of the same name still
    # ends the wait.
    served, mnt = ctx.path("served"), ctx.path("mnt")
    root = os.geteuid() == 0
    with Sshfs(ctx, served, mnt):
        inner = os.path.join(served, "sub", "inner")
        empty = os.path.join(served, "emptydir")

        def replace_inner():
            os.rename(inner, inner + ".old")
            os.mkdir(inner)

        def replace_top():
            # Empty before and after: only the top itself tells.
            os.rmdir(empty)
            os.mkdir(empty)

        # Without -s, inner is below the watch: its replacement is a change
        # of the top's entry sub only where the listing shows it.
        for args, top, replace in (
                (["-s"], mnt, replace_inner),
                ([], os.path.join(mnt, "sub"), replace_inner),
                ([], os.path.join(mnt, "emptydir"), replace_top)):
            label = f"{args} -d {os.path.relpath(top, ctx.root)}"
            reset_served(served)
            next_second()
            proc = ctx.start("-d", top, *args)
            try:
                wait_scanned(ctx, proc, top)
                ended = time.monotonic() + SCANS_QUIET
                while time.monotonic() < ended:
                    for where in (mnt, served):
                        subprocess.run(["ls", "-lR", where],
                                       stdout=subprocess.DEVNULL,
                                       timeout=EXIT_DEADLINE)
                        subprocess.run(["grep", "-r", "-q", "nothing", where],
                                       timeout=EXIT_DEADLINE)
                    if root:
                        subprocess.run(
                            "sync; echo 2 > /proc/sys/vm/drop_caches",
                            shell=True, timeout=EXIT_DEADLINE)
                    check(proc.poll() is None, "reading the tree"
                          f"{' or dropping caches' if root else ''} ended "
                          "the wait")
                    time.sleep(0.3)
                # Replaced on the server by another of the same name.
                replace()
                ctx.expect_exit(proc)
            except Failure as e:
                raise Failure(f"{label}: {e}")
            finally:
                ctx.finish()


@case(wine=False)
def time_limit_during_remote_scan(ctx):
    # A scan of a large remote tree takes seconds; the time limit still
    # ends the wait on time, in the middle of it. Few directories, so that
    # arming is quick, and many files, which only the scan reads.
    back, mnt = ctx.path("back"), ctx.path("mnt")
    for i in range(10):
        os.makedirs(os.path.join(back, f"d{i}"))
        for j in range(4000):
            os.close(os.open(os.path.join(back, f"d{i}", f"f{j}"),
                             os.O_CREAT | os.O_WRONLY))
    ran = 0
    for name, mount in (("bindfs", lambda: BindFs(back, mnt)),
                        ("sshfs", lambda: Sshfs(ctx, back, mnt))):
        try:
            with mount():
                ran += 1
                for args in ([], ["-s"]):
                    next_second()
                    # The limit counts from arming, which on sshfs reads
                    # every listing of the tree: timed from then on.
                    started = time.monotonic()
                    proc = ctx.start("-d", mnt, *args, "-t", "700")
                    ctx.expect_outside_tree(proc)
                    armed = time.monotonic()
                    ctx.expect_exit(proc)
                    took = time.monotonic() - started
                    check(0.7 <= took and time.monotonic() - armed < 1.2,
                          f"{name} {args}: -t 700 ended {took:.3f} s after "
                          f"the start, {armed - started:.3f} s of it "
                          "arming")
        except Skip as e:
            print(f"{name} left out: {e}")
    if not ran:
        raise Skip("neither bindfs nor sshfs can mount here")


# Time limits ---------------------------------------------------------------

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


# Faults in the Linux walk ---------------------------------------------------

def need_strace():
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"],
                           capture_output=True, timeout=EXIT_DEADLINE)
    if probe.returncode != 0:
        raise Skip("strace cannot trace here: "
                   f"{probe.stderr.decode(errors='replace').strip()}")


def need_root():
    if os.geteuid() != 0:
        raise Skip("needs root")


def need_unshare(*flags):
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True,
                           timeout=EXIT_DEADLINE)
    if probe.returncode != 0:
        raise Skip(f"unshare {' '.join(flags)} is not allowed here: "
                   f"{probe.stderr.decode(errors='replace').strip()}")


def make_wide_tree(ctx, count):
    for i in range(count):
        os.makedirs(ctx.path(f"a{i % 7}", f"b{i}"))


@case(wine=False)
def inotify_limits_running_out(ctx):
    # In a user namespace of its own, the test may lower the kernel's
    # limits for tolvane alone. Too few watches fail the whole watch, never
    # leaving part of the tree unwatched; too few instances for a walker on
    # each CPU only make the walk use fewer, and none at all fails.
    need_unshare("-Ur")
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
                         prefix=("unshare", "-Ur", "sh", "-c", script, "sh"))
        if not fails:
            try:
                ctx.wait_armed(proc, *every)
                write(ctx.path("a3", "b10", f"new{value}"))
                ctx.expect_exit(proc)
            except Failure as e:
                raise Failure(f"{setting}={value}: {e}")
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
            try:
                ctx.wait_armed(proc, *tree_dirs(ctx), *wide)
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
            except Failure as e:
                raise Failure(f"{label}: {e}")
            finally:
                os.chmod(ctx.root, 0o755)
                ctx.finish()


def instances_watching(pid):
    """For each inotify instance of the process, how many watches it
    holds."""
    counts = []
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        text = read_text(f"/proc/{pid}/fdinfo/{fd}")
        try:
            inotify = os.readlink(f"/proc/{pid}/fd/{fd}") == \
                "anon_inode:inotify"
        except OSError:
            continue
        if inotify:
            counts.append(text.count("inotify wd:"))
    return counts


def make_fanout_tree(root, fanout, levels):
    """fanout directories in each directory, levels deep; returns them all,
    root first."""
    os.mkdir(root)
    every = [root]
    parents = [root]
    for _ in range(levels):
        children = []
        for parent in parents:
            for i in range(fanout):
                child = os.path.join(parent, f"d{i}")
                os.mkdir(child)
                children.append(child)
        every += children
        parents = children
    return every


@case(wine=False)
def instances_follow_tree_size(ctx):
    # A small tree is walked by one walker with one instance, a middle one
    # with a few; none that is held while waiting is empty.
    small = make_fanout_tree(ctx.path("small"), 2, 1)
    middle = make_fanout_tree(ctx.path("middle"), 10, 3)
    for label, every, most in (("3 directories", small, 1),
                               ("1,111 directories", middle, 3)):
        for args in (["-s"], []):
            proc = ctx.start("-d", every[0], *args)
            try:
                ctx.wait_armed(proc, *(every if args else every[:1]))
                ctx.expect_outside_tree(proc)
                counts = instances_watching(proc.pid)
                check(0 < len(counts) <= (most if args else 1),
                      f"{len(counts)} instances held")
                check(0 not in counts, f"an empty instance is held: "
                      f"{counts}")
                write(os.path.join(every[-1] if args else every[0], "new"))
                ctx.expect_exit(proc)
            except Failure as e:
                raise Failure(f"{label} {args}: {e}")


# Twenty waits on a tree of 1,111 directories, and then one more inotify
# instance (what inotifywait or an editor would need), all under the
# kernel's default of 128 instances for the user.
NEIGHBOURS = r"""
import ctypes, os, subprocess, sys, time
program, top, deepest = sys.argv[1:4]
with open("/proc/sys/user/max_inotify_instances", "w") as f:
    f.write("128")
procs = [subprocess.Popen([program, "-s", "-d", top, "-t", "60000"],
                          stderr=subprocess.PIPE) for _ in range(20)]
def watches(pid):
    total = 0
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                total += f.read().count("inotify wd:")
        except OSError:
            pass  # closed meanwhile
    return total
deadline = time.monotonic() + 20
failed = []
try:
    for proc in procs:
        while proc.poll() is None and watches(proc.pid) < 1111 and \
                time.monotonic() < deadline:
            time.sleep(0.005)
        if proc.poll() is not None:
            failed.append(proc.stderr.read().decode(errors="replace").strip())
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(0)
    print(f"failed={failed!r} one_more={fd >= 0}", flush=True)
    with open(os.path.join(deepest, "new"), "w"):
        pass
    for proc in procs:
        proc.wait(timeout=10)
        if proc.returncode != 0:
            print(f"status {proc.returncode}")
finally:
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            print("a wait did not end")
        proc.wait()
"""


@case(wine=False)
def twenty_waits_leave_instances_to_others(ctx):
    need_unshare("-Ur")
    every = make_fanout_tree(ctx.path("tree"), 10, 3)
    result = subprocess.run(
        ["unshare", "-Ur", sys.executable, "-c", NEIGHBOURS, ctx.program,
         every[0], every[-1]],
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
def walk_without_unshare(ctx):
    # A container's seccomp profile refuses unshare(2). The walk still uses
    # several walkers, every directory is watched, no thread keeps a
    # working directory in the tree, and a change ends the wait.
    if not ctx.no_unshare:
        raise Skip("the no_unshare helper was not given")
    every = make_fanout_tree(ctx.path("tree"), 12, 3)
    for cpus in ((), ("taskset", "-c", "0,1")):
        proc = ctx.start("-s", "-d", ctx.path("tree"),
                         prefix=(ctx.no_unshare,) + cpus)
        try:
            ctx.wait_armed(proc, *every)
            ctx.expect_outside_tree(proc)
            counts = instances_watching(proc.pid)
            check(0 not in counts, f"an empty instance is held: {counts}")
            if len(os.sched_getaffinity(0)) > 1:
                check(len(counts) > 1, "the walk used one walker")
            write(os.path.join(every[-1], "new"))
            ctx.expect_exit(proc)
        except Failure as e:
            raise Failure(f"{' '.join(cpus) or 'every CPU'}: {e}")


@case(wine=False)
def address_space_limit(ctx):
    # Under ulimit -v of 16 MiB, as batch systems set it: the help, a plain
    # wait and subtree waits run; a walker that cannot have its memory is
    # left out, never a crash.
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
        try:
            ctx.wait_armed(proc, *watched)
            write(os.path.join(watched[-1], "new"))
            ctx.expect_exit(proc)
        except Failure as e:
            raise Failure(f"{args}: {e}")
        os.remove(os.path.join(watched[-1], "new"))


def watched_directories(pid):
    """The (device, inode) of every watch in every inotify instance of the
    process."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        for line in read_text(f"/proc/{pid}/fdinfo/{fd}").splitlines():
            if not line.startswith("inotify wd:"):
                continue
            fields = dict(field.split(":", 1) for field in line.split()[1:])
            # The kernel's device number: major in the bits above 20.
            sdev = int(fields["sdev"], 16)
            found.add((os.makedev(sdev >> 20, sdev & 0xFFFFF),
                       int(fields["ino"], 16)))
    return found


def make_chain(root, depth, leaves=0):
    """A chain depth directories deep below root, with leaves empty
    directories beside each link (a comb); returns them all."""
    every = [root]
    os.makedirs(root)
    link = root
    for level in range(depth):
        for leaf in range(leaves):
            every.append(os.path.join(link, f"leaf{leaf}"))
            os.mkdir(every[-1])
        link = os.path.join(link, "c")
        os.mkdir(link)
        every.append(link)
    return every


@case(wine=False)
def every_directory_watched_under_hand_overs(ctx):
    # Shapes that make walkers hand work to each other: a deep chain, a
    # comb, one directory of 20,000 subdirectories, a lopsided tree. Once
    # armed, the watches of all the process's instances are exactly the
    # tree's directories, on two CPUs and on all of them, run after run.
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
            try:
                ctx.expect_outside_tree(proc)  # armed
                watched = watched_directories(proc.pid)
                missing = len(expected - watched)
                check(not missing and watched == expected,
                      f"{missing} of {len(expected)} directories unwatched, "
                      f"{len(watched - expected)} others watched")
            except Failure as e:
                raise Failure(f"{name}, run {run}"
                              f"{' on two CPUs' if pin else ''}: {e}")
            finally:
                ctx.finish()


@case(wine=False)
def nested_mounts_with_the_same_inode_numbers(ctx):
    # Two tmpfs mounts, one inside the other, below the top: both roots
    # have the same inode number on different devices, which is no loop.
    need_root()
    need_unshare("-m")
    outer = ctx.path("outer")
    script = ('t=$1; shift; mount -t tmpfs a "$t/outer" && '
              'mkdir "$t/outer/inner" && mount -t tmpfs b "$t/outer/inner" '
              '&& mkdir -p "$t/outer/inner/x/y" && exec "$@"')
    os.mkdir(outer)
    proc = ctx.start("-s", "-d", ctx.root,
                     prefix=("unshare", "-m", "sh", "-c", script, "sh",
                             ctx.root))
    # The mounts are in tolvane's own namespace: count its watches.
    ctx.wait_watching(proc, lambda inodes: len(inodes) >= 2)
    deadline = time.monotonic() + ARMED_DEADLINE
    while len(watched_directories(proc.pid)) < 5:
        check(time.monotonic() < deadline and proc.poll() is None,
              f"watched {len(watched_directories(proc.pid))} of 5 "
              "directories")
        time.sleep(0.01)
    subprocess.run(["nsenter", "-t", str(proc.pid), "-m", "touch",
                    os.path.join(outer, "inner", "x", "y", "new")],
                   check=True, timeout=EXIT_DEADLINE)
    ctx.expect_exit(proc)


@case(wine=False)
def thread_limit_walks_on(ctx):
    # With no thread to be had (a limit of one process for the user), the
    # walk goes on in the one thread it has, and -t still ends it.
    need_root()
    every = make_fanout_tree(ctx.path("tree"), 12, 3)
    for directory in (os.path.dirname(ctx.root), ctx.root):
        os.chmod(directory, 0o755)
    # The limit set by root before the user is changed: that user may then
    # still run the program, and have no second thread.
    nobody = ("prlimit", "--nproc=1", "--", "setpriv", "--reuid=65534",
              "--regid=65534", "--clear-groups")
    # LeakSanitizer needs a thread of its own to look for leaks.
    lsan = {"ASAN_OPTIONS": "detect_leaks=0"}
    proc = ctx.start("-s", "-d", every[0], "-t", "1500", prefix=nobody,
                     env=lsan)
    try:
        out, err = proc.communicate(timeout=EXIT_DEADLINE)
    except subprocess.TimeoutExpired:
        raise Failure("-t 1500 did not end the wait")
    check(proc.returncode == 0 and err == b"",
          f"status {proc.returncode}, {err!r}")
    proc = ctx.start("-s", "-d", every[0], prefix=nobody, env=lsan)
    ctx.wait_armed(proc, *every)
    write(os.path.join(every[-1], "new"))
    ctx.expect_exit(proc)


@case(wine=False)
def top_listed_but_not_searched(ctx):
    # A root-owned directory of mode 0444, watched by another user: it may
    # be listed, not searched, and is still watched.
    need_root()
    top = ctx.path("top")
    os.makedirs(os.path.join(top, "sub"))
    for directory in (os.path.dirname(ctx.root), ctx.root):
        os.chmod(directory, 0o755)
    os.chmod(top, 0o444)
    nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    try:
        for args in ([], ["-s"]):
            proc = ctx.start("-d", top, *args, prefix=nobody)
            try:
                ctx.wait_armed(proc, top)
                write(os.path.join(top, f"new{len(args)}"))
                ctx.expect_exit(proc)
            except Failure as e:
                raise Failure(f"{args}: {e}")
    finally:
        os.chmod(top, 0o755)


@case(wine=False)
def unreadable_subdirectory_passed_over(ctx):
    need_root()
    make_tree(ctx)
    # Each is passed over: not readable at all, searchable but not
    # listable, and listable but not searchable.
    for locked, mode in (("locked", 0o000), ("unlisted", 0o311),
                         ("unsearchable", 0o444)):
        os.makedirs(ctx.path("sub", locked, "inner"))
        os.chmod(ctx.path("sub", locked), mode)
    for directory in (os.path.dirname(ctx.root), ctx.root):
        os.chmod(directory, 0o755)
    nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    proc = ctx.start("-s", prefix=nobody)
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
        try:
            ctx.wait_watching(proc, lambda inodes: inodes in expected)
            ctx.expect_running(proc)
            write(ctx.path("sub", f"new-{error}"))
            ctx.expect_exit(proc)
        except Failure as e:
            raise Failure(f"{error} on one directory: {e}")


@case(wine=False)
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
    subprocess.run(["mkdir", "-p", ctx.path("over", *(["d"] * 1025))],
                   check=True)
    expect_failure(ctx, ["-s", "-d", "over"], b"Failed to monitor 'over'")
    deepest = ctx.path("limit", *(["d"] * 1024))
    subprocess.run(["mkdir", "-p", deepest], check=True)
    proc = ctx.start("-s", "-d", "limit")
    ctx.wait_armed(proc, deepest)
    write(os.path.join(deepest, "new"))
    ctx.expect_exit(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--wine", metavar="WINE",
                        help="run the program under this wine")
    parser.add_argument("--no-unshare", metavar="HELPER",
                        help="runs a command with unshare(2) refused")
    parser.add_argument("--sanitizer", metavar="NAME",
                        help="the program is built with this sanitizer")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    options = parser.parse_args()

    if options.list:
        for name, (_, native, wine) in CASES.items():
            if (native and not options.wine) or (wine and options.wine):
                print(name)
        return 0

    function = CASES[options.case][0]
    root = tempfile.mkdtemp(prefix="tolvane-test-")
    ctx = Context(os.path.abspath(options.program), options.wine,
                  os.path.join(root, "w"))
    ctx.sanitizer = options.sanitizer
    ctx.no_unshare = options.no_unshare and os.path.abspath(
        options.no_unshare)
    os.mkdir(ctx.root)
    try:
        function(ctx)
    except Failure as e:
        print(f"FAIL {options.case}: {e}")
        return 1
    except Skip as e:
        print(f"SKIP {options.case}: {e}")
        return SKIP_STATUS
    finally:
        ctx.finish()
        remove_tree(root)
    print(f"PASS {options.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
