"""Network and FUSE file systems, whose changes made elsewhere are found
by scanning: bindfs and sshfs, the first scan and the pause between
scans."""

import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import time

from . import kernel
from .harness import (ARMED_DEADLINE, EXIT_DEADLINE, Failure, Skip, append,
                      case, check, labelled, make_chain, make_files,
                      need_strace, overwrite, program_pid, read_text,
                      remove_tree, write)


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
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        # A port that was free a moment ago may be taken by another run
        # before the server binds it: the server says whether it listens,
        # and is started again on another port when it could not bind.
        for _ in range(20):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            listening = self._start_server(keys, port)
            if listening:
                break
        if not listening:
            raise Skip("sshd cannot listen here: "
                       f"{read_text(self.log).strip()[-300:]}")
        user = pwd.getpwuid(os.geteuid()).pw_name
        command = ["sshfs", "-p", str(port), "-o",
                   ",".join(("IdentityFile=" + os.path.join(keys, "client"),
                             "StrictHostKeyChecking=no",
                             "UserKnownHostsFile=/dev/null", "BatchMode=yes",
                             "LogLevel=ERROR") + tuple(self.options)),
                   f"{user}@127.0.0.1:{self.served}", self.mnt]
        for _ in range(3):
            made = subprocess.run(command, capture_output=True,
                                  timeout=ARMED_DEADLINE)
            if made.returncode == 0:
                return self
        said = made.stderr.decode(errors="replace").strip()
        self.__exit__()
        raise Skip(f"sshfs cannot mount here: {said}")

    def _start_server(self, keys, port):
        """Starts sshd on port; returns whether it listens there. Its log
        goes to a file, which nothing needs to read for it to go on."""
        config = os.path.join(keys, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\n"
                    f"HostKey {keys}/host\nPidFile {keys}/sshd.pid\n"
                    f"AuthorizedKeysFile {keys}/authorized_keys\n"
                    "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\n"
                    "Subsystem sftp internal-sftp\n")
        self.log = os.path.join(keys, f"sshd-{port}.log")
        with open(self.log, "wb") as log:
            self.sshd = subprocess.Popen(
                ["/usr/sbin/sshd", "-D", "-e", "-f", config],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=log)
        deadline = time.monotonic() + ARMED_DEADLINE
        while time.monotonic() < deadline:
            if f"listening on 127.0.0.1 port {port}." in read_text(self.log):
                return True
            if self.sshd.poll() is not None:
                break
            time.sleep(0.01)
        self.sshd.kill()
        self.sshd.wait()
        self.sshd = None
        return False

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
            self.sshd = None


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

# Seconds to wait for a change that only a scan after the first one may
# see, which starts 20 times the first one's length after it.
LATER_SCAN_DEADLINE = 150.0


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
                ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)
            except Failure as e:
                failures.append(f"{args} {name}: {e}")
            finally:
                ctx.finish()
    check(not failures, "; ".join(failures))


def each_mounted(mounts):
    """For each (name, mount, *rest), runs the loop's body with mount()
    mounted and yields (name, *rest); a file system that cannot mount
    here is left out, with its reason, and the case is skipped when none
    can."""
    ran = 0
    for name, mount, *rest in mounts:
        try:
            with mount():
                ran += 1
                yield (name, *rest)
        except Skip as e:
            print(f"{name} left out: {e}")
    if not ran:
        raise Skip("neither bindfs nor sshfs can mount here")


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


@case(wine=False, subtree=True)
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
            ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)
        os.chmod(back, 0o755)

        settle()
        proc = ctx.start("-d", mnt)
        wait_scanned(ctx, proc, mnt)
        write(os.path.join(back, "a", "b", "new2"))
        os.chmod(os.path.join(back, "a", "b"), 0o700)
        ctx.expect_running(proc, SCANS_QUIET,
                           "on a change below a watch without -s")
        write(os.path.join(back, "new"))
        ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)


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
                with labelled(label, then=ctx.finish):
                    wait_scanned(ctx, proc, os.path.join(mnt, "sub"))
                    os.chmod(sub, 0o700)
                    ctx.expect_running(proc, SCANS_QUIET,
                                       "on the top's own permissions")
                    change()
                    ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)


@case(wine=False, subtree=True)
def inotify_event_during_remote_scan(ctx):
    # A change that inotify hears of (here in the local part of a tree with
    # a remote mount in it, which only the scan reads) ends the wait at
    # once, also in the middle of a long scan, rather than when the scan is
    # over. strace makes each stat in the mount take 5 ms at least, so that
    # the first scan of its 3,000 files is long; its log tells how far the
    # scan had gone when the change was made and when the wait ended, so
    # that no time of the machine's is taken for the scan's progress. Only
    # those stats stop for strace (-P, --seccomp-bpf): the program's other
    # calls, among them the stats with which the marks judge the traffic of
    # the whole machine's file system, run at their own pace. Where
    # the scan was nearly over before the change was made (this process
    # kept from its CPU a long while), it is tried again.
    need_strace()
    back, top = ctx.path("back"), ctx.path("top")
    mnt = os.path.join(top, "mnt")
    log = ctx.path("stats.log")
    files = 3000
    make_files(back, files)
    with BindFs(back, mnt):
        for attempt in range(3):
            settle()
            proc = ctx.start_traced(
                "-s", "-d", top, log=log, strace=(
                    "--seccomp-bpf", "-P", mnt, "-e", "trace=newfstatat",
                    "-e", "inject=newfstatat:delay_enter=5000"))
            with labelled(f"try {attempt}", then=ctx.finish):
                ctx.wait_armed(proc, top, mnt)
                # Armed once its working directory is / again; the scan
                # follows.
                ctx.expect_outside_tree(proc)
                write(os.path.join(top, f"new{attempt}"))
                made = files_stated(log)
                if made >= files // 2:
                    continue
                ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)
                ended = files_stated(log)
                check(ended < files, f"the wait ended once the scan was "
                      f"over: {ended} of {files} files")
                return
    raise Failure("in 3 tries the scan was half over before the change: "
                  "the window was not tried")


def files_stated(log):
    """How many of the files f0, f1... the program's stats in the strace
    log named."""
    return len(re.findall(r'newfstatat\(\d+, "f\d+"', read_text(log)))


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
            ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)


def is_first_scan_over(proc):
    """Whether the process blocks in poll with a time of its own, as it
    does once its first scan is over."""
    return kernel.blocked_in_timed_poll(program_pid(proc))


def next_scan_bound(proc, started):
    """Seconds from now within which a change that the first scan did not
    count is found by the next one, on however slow a machine: the next
    scan starts at most 20 times the first one's length after it ends (the
    time since started, before the program's start, bounds that length),
    and takes about as long again. Returns once the first scan is over, or
    the program has ended."""
    deadline = time.monotonic() + LATER_SCAN_DEADLINE
    while proc.poll() is None and not is_first_scan_over(proc) and \
            time.monotonic() < deadline:
        time.sleep(0.01)
    return 21 * (time.monotonic() - started) + EXIT_DEADLINE


def in_baseline(proc):
    """Whether the process is armed (its working directory is / again) and
    its threads are gone, but its first scan is not over: it is not yet
    blocked in poll with a time of its own."""
    pid = program_pid(proc)
    try:
        if len(os.listdir(f"/proc/{pid}/task")) != 1 or \
                os.readlink(f"/proc/{pid}/cwd") != "/":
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
    make_files(back, 5000)
    with BindFs(back, mnt):
        last = [n for n in os.listdir(mnt)][-1]  # the scan's order
        for args in ([], ["-s"]):
            # On a machine too busy to see the baseline running, try again:
            # the change must end the wait either way. The program runs at
            # the lowest priority, so that on a busy machine this case looks
            # at it more often than it scans.
            tried = False
            for attempt in range(6):
                settle()
                started = time.monotonic()
                proc = ctx.start("-d", mnt, *args, prefix=("nice", "-n", "19"))
                with labelled(f"{args}", then=ctx.finish):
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
                    ctx.expect_exit(proc,
                                    deadline=next_scan_bound(proc, started))
                if during:
                    tried = True
                    break
            check(tried, f"{args}: in 6 attempts the baseline was over "
                  "before the change: the window was not tried")


@case(wine=False)
def remote_future_stamps_keep_waiting(ctx):
    # A last-write time far ahead of the clock (a tar, rsync -t or cp -p of
    # files made where the clock ran ahead) is no change made while the
    # watch was armed: the wait goes on past the first scan. The entry is
    # still in the digest: setting its times back to now, a change only
    # they show, ends the wait. Through bindfs the top's own last-write
    # time counts (entries are told by their change time, which the server
    # stamps itself); SFTP shows the last-write time as the change time.
    back, served, mnt = ctx.path("back"), ctx.path("served"), ctx.path("mnt")
    day, hour = 86400, 3600
    for directory in (back, served):
        os.makedirs(os.path.join(directory, "sub", "inner"))
        write(os.path.join(directory, "file"))
        write(os.path.join(directory, "sub", "inner", "file"))
    cases = (
        ("bindfs", lambda: BindFs(back, mnt), (
            ("top a day ahead", [], back, day),
            ("top a day ahead", ["-s"], back, day))),
        ("sshfs", lambda: Sshfs(ctx, served, mnt), (
            ("file two levels down an hour ahead", ["-s"],
             os.path.join(served, "sub", "inner", "file"), hour),
            ("entry of the top an hour ahead", [],
             os.path.join(served, "file"), hour))))
    for name, stamps in each_mounted(cases):
        for label, args, stamped, ahead in stamps:
            future = time.time() + ahead
            os.utime(stamped, (future, future))
            next_second()
            proc = ctx.start("-d", mnt, *args, "-t", "60000")
            with labelled(f"{name}, {label} {args}", then=ctx.finish):
                wait_scanned(ctx, proc, mnt)
                ctx.expect_running(proc, 1.5,
                                   "on a time stamp in the future")
                os.utime(stamped)
                ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)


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
            with labelled(label, then=ctx.finish):
                wait_scanned(ctx, proc, top)
                ended = time.monotonic() + SCANS_QUIET
                dropped = not root
                while time.monotonic() < ended or not dropped:
                    for where in (mnt, served):
                        subprocess.run(["ls", "-lR", where],
                                       stdout=subprocess.DEVNULL,
                                       timeout=EXIT_DEADLINE)
                        subprocess.run(["grep", "-r", "-q", "nothing", where],
                                       timeout=EXIT_DEADLINE)
                    if not dropped:
                        # Once, between scans: it costs the whole machine's
                        # work its caches, and on a busy one takes seconds.
                        # No sync: the mount's inodes are never dirty.
                        subprocess.run(
                            "echo 2 > /proc/sys/vm/drop_caches", shell=True,
                            timeout=LATER_SCAN_DEADLINE)
                        dropped = True
                    check(proc.poll() is None, "reading the tree"
                          f"{' or dropping caches' if root else ''} ended "
                          "the wait")
                    time.sleep(0.3)
                # Replaced on the server by another of the same name.
                replace()
                ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)


@case(wine=False)
def time_limit_during_remote_scan(ctx):
    # A scan of a large remote tree takes a while; the time limit still
    # ends the wait in the middle of it. strace makes each stat take 20 ms,
    # so that a scan of the top's 2,000 files takes 40 s at least: an end
    # within EXIT_DEADLINE of arming is the limit's, not the scan's.
    need_strace()
    back, mnt = ctx.path("back"), ctx.path("mnt")
    make_files(back, 2000)
    for name, in each_mounted((("bindfs", lambda: BindFs(back, mnt)),
                               ("sshfs", lambda: Sshfs(ctx, back, mnt)))):
        for args in ([], ["-s"]):
            next_second()
            started = time.monotonic()
            proc = ctx.start_traced("-d", mnt, *args, "-t", "700",
                                    strace=slowed_stats(20))
            with labelled(f"{name} {args}", then=ctx.finish):
                ctx.expect_outside_tree(proc)  # armed
                ctx.expect_exit(proc)
                took = time.monotonic() - started
                check(took >= 0.7, f"-t 700 ended after {took:.3f} s")

def slowed_stats(delay_ms):
    """strace's options that make each stat the program makes take
    delay_ms longer: a scan of n entries then takes at least n times that,
    however fast the machine."""
    return ("-e", "trace=newfstatat",
            "-e", f"inject=newfstatat:delay_enter={delay_ms * 1000}")


def change_during_baseline(ctx, mnt, args, change, before_start,
                           window=lambda: True, attempts=5):
    """Starts the program on mnt with slowed stats, after before_start, and
    makes change once it is armed and its first scan runs: the change must
    end the wait. A try counts when the first scan still ran after the
    change and window() holds; on a machine too busy for that it is tried
    again, and a change that came after the first scan is left to end the
    wait at a later one, or not."""
    for attempt in range(attempts):
        before_start()
        started = time.monotonic()
        proc = ctx.start_traced("-d", mnt, *args, "-t", "60000",
                                strace=slowed_stats(2))
        with labelled(f"{args}, try {attempt}", then=ctx.finish):
            ctx.expect_outside_tree(proc)  # armed
            deadline = time.monotonic() + ARMED_DEADLINE
            while not in_baseline(proc) and not is_first_scan_over(proc):
                check(proc.poll() is None and time.monotonic() < deadline,
                      "the first scan did not start")
                time.sleep(0.001)
            during = in_baseline(proc)
            change()
            during = during and in_baseline(proc) and window()
            if during:
                ctx.expect_exit(proc, deadline=next_scan_bound(proc, started))
                return
    raise Failure(f"{args}: in {attempts} tries the change never came "
                  "during the first scan: the window was not tried")


@case(wine=False)
def sshfs_change_in_arming_second(ctx):
    # SFTP gives times in whole seconds. An append made on the server
    # during the first scan, in the second in which the watch was armed,
    # to a file the scan has not reached yet, ends the wait: the file's
    # time, that second's start, is before the moment of arming but in
    # its second. The 500 stats of the first scan take 1 s at least.
    need_strace()
    served, mnt = ctx.path("served"), ctx.path("mnt")
    make_files(served, 500)
    with Sshfs(ctx, served, mnt):
        last = os.path.join(served, os.listdir(mnt)[-1])  # the scan's order
        started = []

        def before_start():
            # The set-up falls in an earlier second than arming.
            next_second()
            started[:] = [time.time()]

        def same_second():
            # The append fell in the second the watch was armed in.
            return int(time.time()) == int(started[0])

        for args in ([], ["-s"]):
            change_during_baseline(ctx, mnt, args, lambda: append(last),
                                   before_start, same_second)


@case(wine=False)
def remote_entry_removed_during_baseline(ctx):
    # The last-listed file of the top removed on the server's side during
    # the first scan, before the scan has come to it, leaves no trace in
    # the scans to differ: the top's last-write time, looked at once the
    # first scan has read the top's entries, tells it. The 1,000 stats of
    # the first scan take 2 s at least, longer than FUSE keeps the top's
    # attributes.
    need_strace()
    back, mnt = ctx.path("back"), ctx.path("mnt")
    make_files(back, 1000)
    with BindFs(back, mnt):
        last = os.path.join(back, os.listdir(mnt)[-1])  # the scan's order

        def before_start():
            write(last, b"")
            settle()

        for args in ([], ["-s"]):
            change_during_baseline(ctx, mnt, args, lambda: os.remove(last),
                                   before_start)


@case(wine=False)
def remote_chain_as_deep_as_walk_goes(ctx):
    # A remote chain 1,024 directories deep, as deep as the walk goes: the
    # scan reads the deepest one too, and an append to a file in it, on the
    # server's side, ends the wait. Only the file changes, not the
    # directory, which its parent's listing shows: at the end of the first
    # scan, or if that had read the file already, at the next one, 20
    # times the first one's length later (seconds here: each lookup in
    # bindfs walks the whole path).
    back, mnt = ctx.path("back"), ctx.path("mnt")
    deepest = os.path.relpath(make_chain(back, 1024)[-1], back)
    write(os.path.join(back, deepest, "file"))
    with BindFs(back, mnt):
        settle()
        proc = ctx.start("-s", "-d", mnt)
        ctx.wait_armed(proc, mnt, os.path.join(mnt, deepest))
        append(os.path.join(back, deepest, "file"))
        ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)


def scan_times(log, root):
    """From strace's log (-ttt, the calls openat and close), when each scan
    of root began and ended: the scan opens root by its path, with
    O_NOFOLLOW, and closes it last."""
    scans, fd = [], None
    for line in read_text(log).splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3:
            continue
        when, call = float(fields[1]), fields[2]
        if call.startswith(f'openat(AT_FDCWD, "{root}", ') and \
                "O_NOFOLLOW" in call and " = " in call:
            fd = call.rsplit(" = ", 1)[1].split()[0]
            scans.append([when, None])
        elif fd is not None and call.startswith(f"close({fd})"):
            scans[-1][1] = when
            fd = None
    return scans


@case(wine=False)
def remote_scans_pause_by_their_length(ctx):
    # The pause after a scan is the longer of 1 s and 20 times the scan's
    # length. strace makes each of the 150 stats of a scan take 2 ms, so
    # that the rule's multiple is the longer; from strace's time stamps,
    # each pause is at least that multiple of the scan before it (within
    # the clock's milliseconds), however long the scans took.
    need_strace()
    back, mnt = ctx.path("back"), ctx.path("mnt")
    make_files(back, 150)
    log = ctx.path("strace.log")
    with BindFs(back, mnt):
        settle()
        proc = ctx.start_traced(
            "-d", mnt, strace=("-ttt", "-e", "trace=openat,close,newfstatat",
                               "-e", "inject=newfstatat:delay_enter=2000"),
            log=log)
        try:
            # Three scans: the first, and two after a pause each.
            deadline = time.monotonic() + 10 * ARMED_DEADLINE
            while len(scan_times(log, mnt)) < 3 or \
                    scan_times(log, mnt)[1][1] is None:
                check(proc.poll() is None and time.monotonic() < deadline,
                      f"{len(scan_times(log, mnt))} scans seen")
                time.sleep(0.1)
            scans = scan_times(log, mnt)
            for (began, ended), (next_began, _) in zip(scans, scans[1:3]):
                length, pause = ended - began, next_began - ended
                check(pause >= max(1.0, 20 * length) - 0.05,
                      f"a scan of {length:.3f} s, then a pause of "
                      f"{pause:.3f} s; scans {scans}")
        finally:
            ctx.finish()


def around_clock(ctx, **where):
    """The environment that preloads the change_after_clock helper into the
    program, to make the change where says (CHANGE_AFTER_CLOCK,
    CHANGE_BEFORE_CLOCK or CHANGE_ON_WATCH, and its file)."""
    # AddressSanitizer wants to come first; the helper is loaded before it.
    return {"LD_PRELOAD": ctx.change_after_clock,
            "ASAN_OPTIONS": "verify_asan_link_order=0", **where}


@case(wine=False)
def remote_change_right_after_arming_moment(ctx):
    # A change made on the backing store right after the start counts, also
    # in the same tick of the coarse clock that file systems stamp times
    # from, which a finer clock read at the start would be ahead of. A
    # library preloaded into the program (see
    # tests/helpers/change_after_clock.cpp) appends to a file of the top:
    # - right after the program reads the clock at the moment the watch
    #   began arming, before the watch is armed: the first scan ends the
    #   wait as soon as it meets it;
    # - right after the program has added its first watch, once the watch
    #   shows, where a script that waits for the watch would make it, in
    #   the tick of the start where the arming of a small tree does not
    #   outlast it: five tries on each road.
    if not ctx.change_after_clock:
        raise Skip("the change_after_clock helper was not given")
    # Each run changes files of its own, which no earlier run has looked at
    # through the mount: FUSE's cache of their attributes would hide the
    # change from the first scan, and leave it to the next one.
    back, mnt = ctx.path("back"), ctx.path("mnt")
    rows = (("right after the arming moment", "CHANGE_AFTER_CLOCK", "", 1),
            ("once the watch shows", "CHANGE_ON_WATCH", "0", 5))
    runs = 0
    with BindFs(back, mnt):
        for label, where, suffix, tries in rows:
            for args in ([], ["-s"]):
                for attempt in range(tries):
                    runs += 1
                    prefix = os.path.join(back, f"run{runs}-")
                    for i in range(20):
                        write(f"{prefix}{i}", b"")
                    settle()
                    proc = ctx.start("-d", mnt, *args, env=around_clock(
                        ctx, **{where: prefix + suffix}))
                    with labelled(f"{label}, {args}, try {attempt + 1}",
                                  then=ctx.finish):
                        ctx.expect_exit(proc)
                        check(os.path.getsize(f"{prefix}0") == 1,
                              "the helper made no change")


@case(wine=False)
def remote_write_right_before_start_keeps_waiting(ctx):
    # A loop around the wait (while tolvane -d M; do <write below M>; done)
    # starts the next wait right after its own write, in the same tick of
    # the coarse clock that file systems stamp times from: the write is no
    # change made while arming, and the first scan, which meets its stamp,
    # must not end the wait. Written through the mount, as the loop's own
    # writes are, from here and the wait started at once, a few times; then
    # from inside the program, right before its first reading of the clock,
    # in that reading's tick for sure (see
    # tests/helpers/change_after_clock.cpp). A change made on the backing
    # store after it all still ends the wait.
    if not ctx.change_after_clock:
        raise Skip("the change_after_clock helper was not given")
    back, mnt = ctx.path("back"), ctx.path("mnt")
    written = os.path.join(mnt, "written")
    with BindFs(back, mnt):
        write(written, b"")
        for args in ([], ["-s"]):
            settle()
            for attempt in range(6):
                preload = around_clock(ctx, CHANGE_BEFORE_CLOCK=written)
                if attempt < 5:
                    append(written)
                size = os.path.getsize(written)
                proc = ctx.start("-d", mnt, *args, "-t", "60000",
                                 env=preload if attempt == 5 else None)
                with labelled(f"{args}, start {attempt}", then=ctx.finish):
                    wait_scanned(ctx, proc, mnt)
                    ctx.expect_running(proc, why="after a write made before "
                                       "its start")
                    if attempt == 5:
                        check(os.path.getsize(written) > size,
                              "the helper made no change")
                        append(os.path.join(back, "written"))
                        ctx.expect_exit(proc, deadline=LATER_SCAN_DEADLINE)
            write(written, b"")
