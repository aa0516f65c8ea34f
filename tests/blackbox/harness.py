"""The harness: the case registry, the context that starts the program
and waits for its watch, and the helpers that build trees and read what
a process watches."""

import contextlib
import os
import signal
import stat
import subprocess
import tempfile
import time

from . import kernel

ARMED_DEADLINE = 20.0  # seconds to wait for the watch to be armed
EXIT_DEADLINE = 10.0  # seconds to wait for an exit that must come


CASES = {}


def case(native=True, wine=True, subtree=False):
    """Registers a case for the native build, the Windows one, or both;
    with subtree, it runs on the walk as well as on the mark (as root)."""

    def register(function):
        CASES[function.__name__] = (function, native, wine, subtree)
        return function

    return register


def watched_top(args, cwd):
    """The directory that tolvane with args watches: the last -d's value,
    else the directory it starts in."""
    top = os.fsdecode(cwd)
    words = [os.fsdecode(arg) for arg in args]
    for i, word in enumerate(words[:-1]):
        if word == "-d":
            top = os.path.join(os.fsdecode(cwd), words[i + 1])
    return top


class Failure(Exception):
    pass


@contextlib.contextmanager
def labelled(label, then=None):
    """A Failure inside is raised again with label and a colon before its
    message; then, if given, is called on the way out, whatever happened
    (typically ctx.finish, which ends the processes of one try)."""
    try:
        yield
    except Failure as e:
        raise Failure(f"{label}: {e}") from None
    finally:
        if then:
            then()


class Skip(Exception):
    """The machine cannot run the case; the reason is printed."""


SKIP_STATUS = 77


# The compiled helpers, each given to the suite by its path (--NAME PATH):
# tests/helpers/NAME.cpp.
HELPERS = {
    "spin": "keeps a CPU busy for the seconds given",
    "churn": "makes short processes come and go for the seconds given",
    "closer": "holds watches under the name of the program's closing child",
    "pid-init": "runs a command as PID 2 of a pid namespace of its own",
    "retime": "sets the times of the directories given, over and over",
}
# The helpers that are scripts, run from the source tree.
SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "helpers")


class Context:
    def __init__(self, program, wine, root):
        self.program = program
        self.wine = wine
        self.root = root
        self.procs = []
        # A window in which a wrong wake-up would show: negative checks only.
        self.quiet = 1.0 if wine else 0.3
        self.newline = b"\r\n" if wine else b"\n"
        # The road a subtree takes: the mark where the program may (as
        # root), or the walk, forced by refusing fanotify_init.
        self.road = "mark" if os.geteuid() == 0 and not wine else "walk"
        self.refuse = None
        self.road_prefix = ()
        self.helpers = {}
        self.removed = []  # directories of the case's own, besides root's

    def helper(self, name):
        """The path of the compiled helper name; the case is skipped
        without it."""
        if name not in self.helpers:
            raise Skip(f"no helper {name} (--{name})")
        return self.helpers[name]

    def force_walk(self):
        """From now on, the subtree is walked, as it is where marks cannot
        be had: every run has fanotify_init refused."""
        if self.wine or self.road == "walk":
            return
        if not self.refuse:
            raise Skip("no helper to refuse fanotify_init (--refuse)")
        self.road = "walk"
        self.road_prefix = (self.refuse, "fanotify_init")

    def hold_marks(self):
        """From now on, as root, the marks hold the tree for the whole wait,
        as they do where no walk beside them can relieve them: every run
        has eventfd2 refused, which the walk beside the marks needs."""
        if self.road != "mark" or self.road_prefix:
            return
        if not self.refuse:
            raise Skip("no helper to refuse eventfd2 (--refuse)")
        self.road_prefix = (self.refuse, "eventfd2")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def open_to_others(self):
        """Lets other users reach the case's directory, for a case that
        runs the program as one: it and the directory made for it become
        0755; where a directory above keeps others out (a private TMPDIR,
        mode 0700), the case's directory moves to a new one below the
        first of /tmp, /var/tmp and /dev/shm that others may reach. Called
        before anything is made in it."""
        made = os.path.dirname(self.root)
        for directory in (made, self.root):
            os.chmod(directory, 0o755)
        if reachable(os.path.dirname(made)):
            return
        for base in ("/tmp", "/var/tmp", "/dev/shm"):
            if reachable(base) and os.access(base, os.W_OK):
                break
        else:
            raise Skip(f"{os.path.dirname(made)} keeps other users out, and "
                       "none of /tmp, /var/tmp and /dev/shm lets them in")
        moved = tempfile.mkdtemp(prefix="tolvane-test-", dir=base)
        self.removed.append(moved)
        os.rmdir(self.root)
        self.root = os.path.join(moved, "w")
        os.mkdir(self.root)
        for directory in (moved, self.root):
            os.chmod(directory, 0o755)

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
            list(self.road_prefix) + list(prefix) + command + list(args),
            cwd=cwd or self.root,
            stdin=subprocess.DEVNULL,
            stdout=stdout,
            stderr=stderr,
            start_new_session=True,
            preexec_fn=setup,
            env=environment,
        )
        proc.top = None if self.wine else watched_top(args, cwd or self.root)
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
        return self.watched(proc)[0]

    def marked_devices(self, proc):
        """The devices whose file systems the process has fanotify marks
        on."""
        return self.watched(proc)[1]

    def watched(self, proc):
        """(inodes with an inotify watch or a fanotify inode mark, devices
        with a fanotify file-system mark) of the watching process."""
        if self.wine:
            # Another suite's server, with a prefix of its own, may be
            # running at the same time.
            mine = f"WINEPREFIX={os.environ.get('WINEPREFIX', '')}"
            pids = [p for p in os.listdir("/proc") if p.isdigit()
                    and read_text(f"/proc/{p}/comm").startswith("wineserver")
                    and mine in read_text(f"/proc/{p}/environ").split("\0")]
        else:
            pid = program_pid(proc)
            pids = [str(pid)] if pid else []
        inodes = set()
        devices = set()
        for pid in pids:
            watched_inodes, marked_devices = kernel.watches(pid)
            inodes |= watched_inodes
            devices |= marked_devices
        return inodes, devices

    def wait_armed(self, proc, *directories):
        """Returns once a watch covers every directory given (by default the
        root); under Wine only the top one, which is all Wine 8 watches (the
        wine_call case checks that the subtree is asked for)."""
        dirs = directories or (self.root,)
        if self.wine:
            dirs = dirs[:1]

        def covered():
            # A directory is watched, or its whole file system is marked;
            # the top's own watch comes last, once every mark is there.
            # Looked up anew each time: a FUSE client such as sshfs numbers
            # a directory anew once the kernel has forgotten it (a
            # drop_caches, here or in another run), and the number the
            # watch holds is then the one a lookup gives.
            inodes, devices = self.watched(proc)
            if devices and not self.top_watched(proc, devices):
                return False
            return all(st.st_ino in inodes or st.st_dev in devices
                       for st in map(os.stat, dirs))

        self.wait_until(proc, covered)

    def top_watched(self, proc, devices):
        """Whether the top, where its file system is marked, has its own
        inotify watch yet: the marks come first, so a mark alone does not
        tell that the arming is over."""
        try:
            st = os.stat(getattr(proc, "top", None))
        except (OSError, TypeError):
            return True
        if st.st_dev not in devices:
            return True
        watches = kernel.watched_directories(program_pid(proc))
        return (st.st_dev, st.st_ino) in watches

    def wait_watching(self, proc, ready):
        """Returns once ready(the inodes proc watches) holds."""
        self.wait_until(proc, lambda: ready(self.watched_inodes(proc)))

    def wait_until(self, proc, ready):
        """Returns once ready() holds, while proc runs."""
        deadline = time.monotonic() + ARMED_DEADLINE
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                out, err = proc.communicate()
                raise Failure(f"tolvane ended before it was armed: status "
                              f"{proc.returncode}, stderr {err!r}")
            if ready():
                return
            time.sleep(0.005)
        raise Failure("the watch was not armed in time")

    def expect_exit(self, proc, status=0, deadline=EXIT_DEADLINE):
        try:
            out, err = proc.communicate(timeout=deadline)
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
            pid = program_pid(proc)
            try:
                tasks = os.listdir(f"/proc/{pid}/task") if pid else []
            except OSError:
                tasks = []  # ended: the status tells why
            cwds = set()
            for task in tasks:
                try:
                    cwds.add(os.readlink(f"/proc/{pid}/task/{task}/cwd"))
                except OSError:
                    pass  # a walker thread that has just ended
            if cwds == {"/"}:
                return
            if proc.poll() is not None:
                out, err = proc.communicate()
                raise Failure(f"tolvane ended before it was armed: status "
                              f"{proc.returncode}, stderr {err[-300:]!r}")
            if time.monotonic() > deadline:
                raise Failure(f"working directories {sorted(cwds)} once "
                              "armed, not /")
            time.sleep(0.005)

    def start_traced(self, *args, strace=(), log="/dev/null", prefix=()):
        """Starts tolvane under strace -f with the options in strace, its
        output written to log; the Context's helpers then look at the
        traced program, strace's child."""
        proc = self.start(
            *args, prefix=tuple(prefix) + (
                "strace", "-f", "-qq", "-o", log, *strace, "--"),
            # LeakSanitizer cannot run under ptrace.
            env={"ASAN_OPTIONS": "detect_leaks=0"})
        proc.traced = True
        return proc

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


def program_pid(proc):
    """The program's process id: proc's own, or where proc is strace, its
    child's (None until there is one)."""
    if getattr(proc, "traced", False):
        pids = read_text(f"/proc/{proc.pid}/task/{proc.pid}/children"
                         ).split()
        return int(pids[0]) if pids else None
    return proc.pid


def reachable(directory):
    """Whether others may search every directory from / down to directory
    (False where there is none)."""
    path = os.path.realpath(directory)
    while True:
        try:
            if not os.stat(path).st_mode & stat.S_IXOTH:
                return False
        except OSError:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def remove_tree(root):
    """Removes root, also where it is deeper than a whole path may be. The
    bound is far above what the removal takes (a few seconds for the
    largest trees), which on a machine whose every CPU is busy has taken
    more than a minute."""
    subprocess.run(["rm", "-rf", "--one-file-system", root], timeout=600,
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


def make_files(directory, count):
    """count empty files, f0 to f(count-1), in directory, made if need be."""
    os.makedirs(directory, exist_ok=True)
    for j in range(count):
        os.close(os.open(os.path.join(directory, f"f{j}"),
                         os.O_CREAT | os.O_WRONLY))


@contextlib.contextmanager
def stopped(pid):
    """The process pid stopped (SIGSTOP) inside, and going on again
    (SIGCONT) after, whatever happened there."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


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


def expect_failure(ctx, args, line, setup=None):
    """tolvane args ends with status 1 and exactly line on standard error."""
    status, out, err = ctx.run(*args, setup=setup)
    check(status == 1, f"{args[:4]}: status {status}")
    check(out == b"", f"{args[:4]}: output {out!r}")
    check(err == line + ctx.newline, f"{args[:4]}: error output {err[:100]!r}")


def expect_watching_only(ctx, proc, watched, other):
    """The wait goes on after a change in other and ends at one in
    watched."""
    ctx.wait_armed(proc, watched)
    write(os.path.join(other, "new"))
    ctx.expect_running(proc)
    write(os.path.join(watched, "new"))
    ctx.expect_exit(proc)


def append(path):
    with open(path, "ab") as f:
        f.write(b"more")


def overwrite(path):
    with open(path, "r+b") as f:
        f.write(b"HELLO")


def unused_uid():
    """A user id that owns no process now, for a case that runs the program
    as another user: a shared one such as nobody may have daemons or
    another run's processes, which a limit of processes counts. Picked
    from this runner's process id, so that runs side by side pick
    different ones."""
    used = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            for line in read_text(f"/proc/{pid}/status").splitlines():
                if line.startswith("Uid:"):
                    used.update(int(field) for field in line.split()[1:])
    uid = 3_000_000 + os.getpid()
    while uid in used:
        uid += 5_000_000
    return uid


def as_unused_user():
    """A command prefix that runs the program as a user id of its own,
    with no supplementary groups."""
    uid = unused_uid()
    return ("setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups")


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


def own_proc_prefix():
    """A command prefix that runs the command in a pid namespace with a
    /proc of its own, which shows none of the other processes on the
    machine: unshare's own, or where / is no mount point (a chroot, which
    unshare -m refuses), one that makes /proc private before it mounts the
    namespace's there. Raises Skip where neither can be had."""
    said = []
    for prefix in (("unshare", "-pf", "--mount-proc"),
                   ("unshare", "-m", "--propagation", "unchanged", "-pf",
                    "sh", "-c", 'mount --make-rprivate /proc && '
                    'mount -t proc proc /proc && exec "$@"', "sh")):
        probe = subprocess.run([*prefix, "true"], capture_output=True,
                               timeout=EXIT_DEADLINE)
        if probe.returncode == 0:
            return prefix
        said.append(probe.stderr.decode(errors="replace").strip())
    raise Skip(f"no pid namespace with a /proc of its own: {'; '.join(said)}")


def make_wide_tree(ctx, count):
    for i in range(count):
        os.makedirs(ctx.path(f"a{i % 7}", f"b{i}"))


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
