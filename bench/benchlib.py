"""What the benchmarks share: the trees they make, what the kernel shows
of a tool while it runs (its threads' waits, its watches, its CPU and
memory), one run measured from start to armed to exit, the options every
benchmark takes, the pid namespace they run in as root, and an sshd of
their own for sshfs. It imports nothing of the tests; it cannot say that a
tool is armed but by what the kernel shows of it."""

import argparse
import contextlib
import fcntl
import functools
import os
import pwd
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The system calls in which a tool sits waiting for events.
WAITING = ("read", "select", "poll", "ppoll", "pselect6", "epoll_wait",
           "epoll_pwait", "futex", "nanosleep", "clock_nanosleep")


@functools.cache
def waiting_numbers():
    """The numbers of the WAITING calls on this machine, as the C library's
    headers give them (through the C preprocessor)."""
    for compiler in ("cc", "c++", "gcc", "clang"):
        if shutil.which(compiler):
            break
    else:
        raise RuntimeError("no C compiler to read the system call numbers")
    defined = subprocess.run(
        [compiler, "-x", "c", "-dM", "-E", "-include", "sys/syscall.h", "-"],
        stdin=subprocess.DEVNULL, capture_output=True, check=True,
        text=True).stdout
    numbers = dict(re.findall(r"^#define __NR_(\w+) (\d+)$", defined,
                              re.MULTILINE))
    return {int(numbers[name]) for name in WAITING if name in numbers}


def all_threads_waiting(pid):
    """Whether every thread of the process sleeps in a WAITING call."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
        # The state in stat is read without disturbing the task; syscall
        # waits until the task is off its CPU, so it is read only once
        # every thread sleeps.
        for task in tasks:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "S":
                    return False
        for task in tasks:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
            if not fields or fields[0] == "running":
                return False
            if int(fields[0]) not in waiting_numbers():
                return False
        return True
    except (OSError, ValueError):
        return False


def instances(pid):
    """The text of the fdinfo of each inotify or fanotify instance of the
    process, by kind ("inotify" or "fanotify"); the benchmarks' one reader
    of it. Nothing for a process gone."""
    found = []
    try:
        fds = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return found
    for fd in fds:
        try:
            kind = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}", "rb") as f:
                text = f.read()
        except OSError:
            continue  # closed meanwhile
        if kind == "anon_inode:inotify":
            found.append(("inotify", text))
        elif kind == "anon_inode:[fanotify]":
            found.append(("fanotify", text))
    return found


def watch_count(pid):
    """The inotify watches the process holds, in all its instances."""
    return sum(text.count(b"inotify wd:") for _, text in instances(pid))


def instance_count(pid):
    return sum(kind == "inotify" for kind, _ in instances(pid))


def file_system_marked(pid):
    """Whether the process holds a fanotify file-system mark and an inotify
    watch (the mark's top, armed last)."""
    text = b"".join(text for _, text in instances(pid))
    return b"fanotify sdev:" in text and b"inotify wd:" in text


def make_tree(root, count, fanout=10):
    """count directories below root, breadth first, fanout per parent.
    Each directory also holds one file. Returns the deepest directory."""
    os.mkdir(root)
    queue = [root]
    made = 0
    deepest = root
    head = 0
    while made < count:
        parent = queue[head]
        head += 1
        for i in range(fanout):
            if made == count:
                break
            path = os.path.join(parent, f"d{i}")
            os.mkdir(path)
            with open(os.path.join(path, "f"), "w"):
                pass
            queue.append(path)
            deepest = path
            made += 1
    return deepest


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


ALL_CPUS = os.sched_getaffinity(0)


def process_cpu(pid):
    """CPU time of every thread of process pid so far, dead ones included
    (its CPU clock: MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_SCHED))."""
    try:
        return time.clock_gettime(((~pid) << 3) | 2)
    except OSError:
        return float("nan")


def mark_slab():
    """Bytes of the inotify_inode_mark and fanotify_mark slabs in use, or
    nan."""
    total = float("nan")
    try:
        with open("/proc/slabinfo") as f:
            for line in f:
                if line.startswith(("inotify_inode_mark ", "fanotify_mark ")):
                    fields = line.split()
                    used = int(fields[1]) * int(fields[3])
                    total = used if total != total else total + used
    except (OSError, ValueError, IndexError):
        pass
    return total


def busy_outside(proc, archive, work):
    """CPU time proc spends while archive is unpacked into work, outside
    the tree; fails if proc ends meanwhile."""
    target = tempfile.mkdtemp(prefix="busy-", dir=work)
    before = process_cpu(proc.pid)
    subprocess.run(["tar", "xf", archive, "-C", target], check=True)
    # Until the tool has read what it still has queued: every thread
    # waiting, and less than 5% of a CPU spent over 100 ms (a wait on a
    # file-system mark also reads what others do on a busy machine, and
    # never spends nothing for long).
    deadline = time.monotonic() + 60
    spent = process_cpu(proc.pid)
    while time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.1)
        now = process_cpu(proc.pid)
        if now - spent < 0.005 and all_threads_waiting(proc.pid):
            break
        spent = now
    spent -= before
    if proc.poll() is not None:
        raise RuntimeError("ended while the file system was busy outside "
                           "the tree")
    return spent, target


def cpu_of(usage):
    return usage.ru_utime + usage.ru_stime


def child_cpu(command, **kwargs):
    """Runs command, its output dropped; returns (its CPU, user and system,
    and its wall time)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **kwargs)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return cpu_of(after) - cpu_of(before), wall


def reap_left(deadline):
    """Waits for the children that tools left behind (they come to this
    process where it is PID 1 or a subreaper) and returns their CPU time.
    """
    spent = 0.0
    while True:
        try:
            pid, _, usage = os.wait4(-1, os.WNOHANG)
        except ChildProcessError:
            return spent
        if pid != 0:
            spent += cpu_of(usage)
            continue
        if time.monotonic() > deadline:
            raise RuntimeError("a child it left did not end in time")
        time.sleep(0.001)


def measure(command, directories, deepest, settle=True, busy=None,
            marks=False):
    """One run of command on the tree, until it and (with settle) whatever
    it left are gone. Armed once every thread waits and there is a watch
    for each of the directories; with marks, also as soon as the file
    system is marked, whatever the threads do (tolvane as root: the walk
    beside the marks may still run, or be over and the marks gone). busy
    is (archive, entries, work) to unpack outside the tree once armed.
    Returns the figures as a dict, times in seconds, sizes in KiB; without
    settle, free_cpu and gone count the tool alone."""
    errors = tempfile.TemporaryFile()
    slab_before = mark_slab()
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                            stderr=errors,
                            preexec_fn=lambda: os.sched_setaffinity(
                                0, ALL_CPUS))
    armed = None
    deadline = start + 120
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            errors.seek(0)
            said = errors.read().decode(errors="replace").strip()[-200:]
            raise RuntimeError(f"ended before it was armed, status "
                               f"{proc.returncode}: {said!r}")
        now = time.monotonic()
        if (marks and file_system_marked(proc.pid)) or (
                all_threads_waiting(proc.pid) and
                watch_count(proc.pid) >= directories):
            armed = now - start
            break
        time.sleep(0.001)
    if armed is None:
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{command[0]} was not armed in time")
    arm_cpu = process_cpu(proc.pid)
    slab = (mark_slab() - slab_before) / 1024
    rss = vm_hwm(proc.pid)
    instances = instance_count(proc.pid)
    busy_cpu = float("nan")
    unpacked = None
    if busy:
        archive, entries, work = busy
        spent, unpacked = busy_outside(proc, archive, work)
        busy_cpu = spent / entries
    cpu_at_change = process_cpu(proc.pid)
    changed = time.monotonic()
    with open(os.path.join(deepest, "new"), "w"):
        pass
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    exited = time.monotonic() - changed
    total = cpu_of(usage)
    if settle:
        total += reap_left(time.monotonic() + 600)
    gone = time.monotonic() - changed
    os.remove(os.path.join(deepest, "new"))
    if unpacked:
        shutil.rmtree(unpacked)
    return {"armed": armed, "arm_cpu": arm_cpu, "rss": rss, "slab": slab,
            "exit": exited, "free_cpu": total - cpu_at_change, "gone": gone,
            "inst": instances, "busy": busy_cpu}


# Benchmarks that run at once share the limit: each holds a shared lock
# on USERS while it runs, the first to come keeps in it the value from
# before, and the last to go puts that back. GATE orders their comings and
# goings. The kernel drops a lock with its process, also a killed one.
LIMIT_LOCKS = "/run/lock/tolvane-bench-watches"


@contextlib.contextmanager
def watch_limit(needed):
    """Yields whether needed watches fit the user's limit, raising the limit
    for the run where it is too low and may be raised."""
    path = "/proc/sys/fs/inotify/max_user_watches"
    # The kernel frees a tool's watches a little after it has exited, so
    # the next tool may start while they still count: room for three.
    wanted = 3 * needed + 1000
    try:
        os.makedirs(os.path.dirname(LIMIT_LOCKS), exist_ok=True)
        gate = os.open(LIMIT_LOCKS + ".gate", os.O_RDWR | os.O_CREAT, 0o600)
        users = os.open(LIMIT_LOCKS, os.O_RDWR | os.O_CREAT, 0o600)
    except OSError:
        gate = users = -1
    try:
        if gate >= 0:
            fcntl.flock(gate, fcntl.LOCK_EX)
        with open(path) as f:
            now = int(f.read())
        if users >= 0:
            try:
                fcntl.flock(users, fcntl.LOCK_EX | fcntl.LOCK_NB)
                # The first: what the limit was before any benchmark.
                os.ftruncate(users, 0)
                os.pwrite(users, str(now).encode(), 0)
            except BlockingIOError:
                pass
            fcntl.flock(users, fcntl.LOCK_SH)
        fits = True
        if wanted > now:
            try:
                with open(path, "w") as f:
                    f.write(str(wanted))
            except OSError:
                fits = False
        if gate >= 0:
            fcntl.flock(gate, fcntl.LOCK_UN)
        yield fits
    finally:
        if gate >= 0:
            fcntl.flock(gate, fcntl.LOCK_EX)
        if users >= 0:
            try:
                # The last: the limit from before goes back.
                fcntl.flock(users, fcntl.LOCK_EX | fcntl.LOCK_NB)
                before = os.pread(users, 32, 0).decode().strip()
                if before:
                    with open(path, "w") as f:
                        f.write(before)
                os.ftruncate(users, 0)
            except (BlockingIOError, OSError):
                pass
            os.close(users)
        if gate >= 0:
            os.close(gate)


def fitting_sizes(sizes):
    """Yields each size of the comma-separated list whose tree's watches
    fit the user's limit, which is raised for the length of that size's
    turn where it may be; says which sizes are left out."""
    for size in [int(s) for s in sizes.split(",")]:
        with watch_limit(size + 1) as fits:
            if not fits:
                print(f"{size:>7} left out: more watches than "
                      "max_user_watches, which this user may not raise",
                      flush=True)
                continue
            yield size


HERE = os.path.dirname(os.path.abspath(__file__))


def bench_parser(rounds, sizes):
    """The options every benchmark here takes."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(
        HERE, "..", "build", "native", "tolvane"))
    parser.add_argument("--refuse", default=os.path.join(
        HERE, "..", "build", "native", "tests", "refuse"),
        help="the helper that runs a command with system calls refused")
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--sizes", default=sizes)
    return parser


def install_peers():
    """The peers come from Debian, through the same helper as the build's
    own packages (as root or through sudo)."""
    subprocess.run([os.path.join(HERE, "..", "scripts", "install-deps"),
                    "bench"], check=True)


def enter_namespace(options):
    """As root, runs the benchmark again as PID 1 of a pid namespace of its
    own, which reaps what the tools leave behind; returns only where that
    is not done."""
    if options.no_namespace or os.getpid() == 1 or os.geteuid() != 0:
        return
    if shutil.which("unshare") is None:
        return
    command = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
               sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    sys.stdout.flush()
    os.execvp(command[0], command)


def next_second():
    """Waits until the clock's whole second has turned, so that the
    set-up's changes fall before the second in which a tool starts, where
    a file system keeps times in whole seconds (as SFTP does)."""
    now = time.time()
    time.sleep(int(now) + 1.02 - now)


class Sshfs:
    """A directory served by an sshd of its own on 127.0.0.1 (a free port,
    host and client keys made for the run in keys, no PAM), mounted at mnt
    with sshfs and its default options. A change made in the served
    directory is a change on the server: it reaches the mount only through
    SFTP. Fails with RuntimeError where sshd cannot listen or sshfs cannot
    mount."""

    def __init__(self, keys, served, mnt):
        self.keys, self.served, self.mnt = keys, served, mnt
        self.sshd = None

    def __enter__(self):
        os.makedirs(self.keys)
        for name in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                            "-f", os.path.join(self.keys, name)], check=True)
        shutil.copy(os.path.join(self.keys, "client.pub"),
                    os.path.join(self.keys, "authorized_keys"))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        # A port free a moment ago may be taken before sshd binds it.
        for _ in range(20):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            if self._start_server(port):
                break
        else:
            raise RuntimeError("sshd could not listen")
        user = pwd.getpwuid(os.geteuid()).pw_name
        client = os.path.join(self.keys, "client")
        subprocess.run(
            ["sshfs", "-p", str(port), "-o",
             f"IdentityFile={client},StrictHostKeyChecking=no,"
             "UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR",
             f"{user}@127.0.0.1:{self.served}", self.mnt], check=True,
            timeout=60)
        return self

    def _start_server(self, port):
        config = os.path.join(self.keys, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\n"
                    f"HostKey {self.keys}/host\n"
                    f"PidFile {self.keys}/sshd.pid\n"
                    f"AuthorizedKeysFile {self.keys}/authorized_keys\n"
                    "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\n"
                    "Subsystem sftp internal-sftp\n")
        log = os.path.join(self.keys, f"sshd-{port}.log")
        with open(log, "wb") as out:
            self.sshd = subprocess.Popen(
                ["/usr/sbin/sshd", "-D", "-e", "-f", config],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=out)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.sshd.poll() is None:
            with open(log, errors="replace") as f:
                if f"listening on 127.0.0.1 port {port}." in f.read():
                    return True
            time.sleep(0.01)
        self.sshd.kill()
        self.sshd.wait()
        self.sshd = None
        return False

    def __exit__(self, *exception):
        for command in (["fusermount3", "-u", self.mnt],
                        ["fusermount", "-u", self.mnt],
                        ["umount", "-l", self.mnt]):
            if shutil.which(command[0]) and subprocess.run(
                    command, capture_output=True).returncode == 0:
                break
        if self.sshd is not None:
            self.sshd.kill()
            self.sshd.wait()
            self.sshd = None
