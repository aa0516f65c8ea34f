"""The documents' shell examples, run as written: each example of README.md
and doc/tolvane.1 (see documents.py for how they are named) is read from
the document itself, run by sh and by bash with the built tolvane first on
PATH, and held to what the text around it says; the rebuild loops also
pasted at an interactive bash on a terminal. Each one is a case of its
own, example_readme_NAME or example_man_NAME; the Windows README's .bat
files run under Wine's cmd, example_windows_NAME, and its .ps1 files,
which no PowerShell here can run, are lexed (examples_powershell_lexed).
examples_all_checked fails where a block that runs tolvane has no name,
or a name no check, and where a file of examples/ is not, as written, the
block it is shipped from (so that running the block runs the file).

A loop's tolvane is found among the processes of the shell's session; a
change is made only once that process watches the directory, and each
session is ended, with everything left in it, by the case.
"""

import errno
import importlib.util
import os
import pty
import shutil
import signal
import subprocess
import threading
import time
import types

from . import documents
from .harness import (ARMED_DEADLINE, CASES, EXIT_DEADLINE, Failure, Skip,
                      as_unused_user, check, labelled, need_root, read_text,
                      write)

# How long "within about a second" may take on a busy machine.
CAP_BOUND = 4.0
# A window in which a round that should not come would show.
QUIET = 1.0

# Examples that scripts/package-check runs, since they install packages.
RUN_BY_PACKAGE_CHECK = {"install-debian", "uninstall-debian",
                        "install-windows"}


def shells():
    return [shell for shell in ("sh", "bash") if shutil.which(shell)]


def run_dir(ctx, label):
    """A fresh directory for one run of an example."""
    ctx.runs = getattr(ctx, "runs", 0) + 1
    path = ctx.path(f"{ctx.runs}-{label}")
    os.makedirs(path)
    return path


def start_example(ctx, block, shell, cwd, env=None, prefix=()):
    """Starts the example's own text in shell, in a session of its own."""
    bin_dir = ctx.path("bin")
    if not os.path.isdir(bin_dir):
        os.mkdir(bin_dir)
        os.symlink(ctx.program, os.path.join(bin_dir, "tolvane"))
    script = os.path.join(cwd, "..", f"{os.path.basename(cwd)}.sh")
    with open(script, "w") as f:
        f.write(block.text)
    environment = dict(os.environ)
    environment["PATH"] = bin_dir + os.pathsep + environment["PATH"]
    environment.update(env or {})
    if os.geteuid() == 0 and ctx.refuse:
        # As root tolvane would mark the whole file system, which every
        # other run on this machine writes to; the examples are about the
        # shell around tolvane, and take the walk, as a user's would (the
        # mark's own cases hold it to the subtree).
        prefix = (ctx.refuse, "fanotify_init") + tuple(prefix)
    started = time.time()  # before the example reads the clock
    proc = subprocess.Popen(list(prefix) + [shell, script], cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True,
                            env=environment)
    proc.started = started
    ctx.procs.append(proc)
    ctx.sessions = getattr(ctx, "sessions", []) + [proc.pid]
    return proc


def members(sid, started=False, zombies=False):
    """(pid, name) of each live process of session sid (with zombies, also
    each that has ended and is not yet reaped); with started, (pid, name,
    start time), which tells a process from a later one that has the same
    pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        text = read_text(f"/proc/{entry}/stat")
        if ")" not in text:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[3]) == sid and (zombies or fields[0] != "Z"):
            member = (int(entry), text[text.index("(") + 1:text.rindex(")")])
            found.append(member + (int(fields[19]),) if started else member)
    return found


def end_sessions(ctx):
    for sid in getattr(ctx, "sessions", []):
        for pid, _ in members(sid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    ctx.sessions = []


def wait_armed_in(ctx, proc, directory, other_than=()):
    """Returns the session's tolvane (pid and start time) once it watches
    directory: one not in other_than, a later round's."""
    deadline = time.monotonic() + ARMED_DEADLINE
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"the example ended (status {proc.returncode}) "
                          f"before its wait was armed; stderr "
                          f"{proc.stderr.read()!r}")
        st = os.stat(directory)
        for pid, name, start in members(proc.pid, started=True):
            if name != "tolvane" or (pid, start) in other_than:
                continue
            # An inotify watch on it, or a fanotify mark on its file system.
            inodes, devices = ctx.watched(types.SimpleNamespace(pid=pid))
            if st.st_ino in inodes or st.st_dev in devices:
                return pid, start
        time.sleep(0.005)
    raise Failure(f"no tolvane of the example watched {directory} in time; "
                  f"its session holds {members(proc.pid, started=True)}, "
                  f"earlier rounds' {sorted(other_than)}")


def expect_end(proc, seconds, why):
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failure(f"the example did not end within {seconds:.0f} s "
                      f"{why}")
    return proc.returncode


def expect_no_process_left(proc, why):
    """Every process of the example's session ends: the shell and any
    tolvane it started (the kernel may take a moment to free a killed
    tolvane's watches)."""
    deadline = time.monotonic() + EXIT_DEADLINE
    while members(proc.pid):
        if time.monotonic() > deadline:
            raise Failure(f"{why}, {members(proc.pid)} still running")
        time.sleep(0.01)


def lines_of(path):
    try:
        with open(path) as f:
            return len(f.readlines())
    except FileNotFoundError:
        return 0


def wait_for_lines(path, count, proc, what):
    deadline = time.monotonic() + EXIT_DEADLINE
    while lines_of(path) < count:
        if proc.poll() is not None or time.monotonic() > deadline:
            raise Failure(f"{what}: {lines_of(path)} round(s), expected "
                          f"{count}")
        time.sleep(0.005)


# --- The rebuild loop -----------------------------------------------------

# make copies the source, then waits at a FIFO until the case lets it
# finish, so that an edit can be saved while make runs, after it has read
# the source. Each make, with or without work, adds a line to build/rounds.
REBUILD_MAKEFILE = """all: build/app
\t@echo round >> build/rounds
build/app: src/main.c
\tcp src/main.c build/app
\t@read line < build/gate
"""

# The same with its output inside src, written after the gate, once the
# case knows that the round's wait is armed.
OUTPUT_IN_SRC_MAKEFILE = """all: src/app
\t@echo round >> build/rounds
src/app: src/main.c
\t@read line < build/gate
\tcp src/main.c src/app
"""

# make reads the source, waits at the gate, and only then writes what it
# read: an edit saved at the gate is older than the output made from the
# source before it, as when the compiler runs.
RACE_MAKEFILE = """all: build/app
\t@echo round >> build/rounds
build/app: src/main.c
\tcp src/main.c build/app.new
\t@read line < build/gate
\tcp build/app.new build/app
"""

# The same builds for ninja: "always" is never made, so that each ninja
# runs it, after the rest, as make runs "all".
NINJA_ROUND = """rule round
  command = echo round >> build/rounds
rule copy
  command = {copy}
build {app}: copy src/main.c
build always: round {app}
default always
"""

BUILD_FILES = {
    "make": {"edit": REBUILD_MAKEFILE, "output-in-src": OUTPUT_IN_SRC_MAKEFILE,
             "race": RACE_MAKEFILE,
             "plain": "all:\n\t@echo round >> build/rounds\n"},
    "ninja": {
        "edit": NINJA_ROUND.format(
            app="build/app",
            copy="cp src/main.c build/app && read line < build/gate"),
        "output-in-src": NINJA_ROUND.format(
            app="src/app",
            copy="read line < build/gate && cp src/main.c src/app"),
        "race": NINJA_ROUND.format(
            app="build/app",
            copy="cp src/main.c build/app.new && read line < build/gate && "
                 "cp build/app.new build/app"),
        "plain": "rule round\n  command = echo round >> build/rounds\n"
                 "build always: round\ndefault always\n"},
}


def project(ctx, tool, kind, label):
    if not shutil.which(tool):
        raise Skip(f"no {tool} on PATH")
    top = run_dir(ctx, label)
    os.makedirs(os.path.join(top, "src"))
    os.makedirs(os.path.join(top, "build"))
    write(os.path.join(top, "src", "main.c"), b"one\n")
    write(os.path.join(top, "Makefile" if tool == "make" else "build.ninja"),
          BUILD_FILES[tool][kind].encode())
    os.mkfifo(os.path.join(top, "build", "gate"))
    return top


def open_gate(top, proc, what):
    """Returns once make waits at the gate: a FIFO opens for writing without
    blocking only while a reader has it open."""
    deadline = time.monotonic() + EXIT_DEADLINE
    while True:
        try:
            return os.open(os.path.join(top, "build", "gate"),
                           os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
        if proc.poll() is not None:
            raise Failure(f"{what}: the loop ended, status {proc.returncode}"
                          f", stderr {proc.stderr.read()!r}")
        if time.monotonic() > deadline:
            raise Failure(f"{what}: make did not start")
        time.sleep(0.005)


def let_make_finish(gate):
    try:
        os.write(gate, b"go\n")
    except BrokenPipeError:
        pass  # the loop has ended make meanwhile
    os.close(gate)


def finish_round(gate, top, count, proc, what):
    """Lets make finish, and returns once it has: until then the gate's
    reader may still hold it open, and the next round's could not be told
    from it."""
    let_make_finish(gate)
    wait_for_lines(os.path.join(top, "build", "rounds"), count, proc, what)


def end_loop(proc, why):
    os.kill(loop_shell(proc), signal.SIGTERM)
    expect_end(proc, EXIT_DEADLINE, why)
    expect_no_process_left(proc, why)


def loop_shell(proc):
    """The shell that runs the loop: the parent of the session's tolvane
    (a subshell, where the loop is in parentheses)."""
    deadline = time.monotonic() + EXIT_DEADLINE
    while time.monotonic() < deadline:
        for pid, name in members(proc.pid):
            if name == "tolvane":
                stat = read_text(f"/proc/{pid}/stat")
                return int(stat[stat.rindex(")") + 2:].split()[1])
        time.sleep(0.005)
    raise Failure(f"no tolvane in the loop's session: {members(proc.pid)}")


def ended_by_sigint(status):
    """Status 130 as a shell reports it: an exit with 130, or the death by
    SIGINT of a shell that had no trap (dash's, around the subshell)."""
    return status in (130, -signal.SIGINT)


def rebuild_builds_each_edit(ctx, block, shell, tool):
    top = project(ctx, tool, "edit", "edit")
    src = os.path.join(top, "src")
    rounds = os.path.join(top, "build", "rounds")
    proc = start_example(ctx, block, shell, top)
    gate = open_gate(top, proc, "first build")
    first = wait_armed_in(ctx, proc, src)
    write(os.path.join(src, "main.c"), b"two\n")  # saved while make runs
    finish_round(gate, top, 1, proc, "first build")
    gate = open_gate(top, proc, "the edit saved during make")
    with open(os.path.join(top, "build", "app"), "rb") as f:
        check(f.read() == b"two\n", "the second build did not build the "
              "edit saved during the first")
    wait_armed_in(ctx, proc, src, other_than={first})
    finish_round(gate, top, 2, proc, "after an edit during make")
    time.sleep(QUIET)  # nothing is edited: no round may come
    check(lines_of(rounds) == 2, f"{lines_of(rounds)} rounds with nothing "
          "edited after the second, expected 2")
    check(proc.poll() is None, f"the loop ended, status {proc.returncode}, "
          "with nothing edited")
    end_loop(proc, "after SIGTERM while waiting")


def rebuild_builds_edit_older_than_output(ctx, block, shell, tool):
    """An edit saved after the build read the source, and so older than
    what the build then writes, is built by the next round all the same;
    and only by that one."""
    top = project(ctx, tool, "race", "race")
    src = os.path.join(top, "src")
    rounds = os.path.join(top, "build", "rounds")
    proc = start_example(ctx, block, shell, top)
    gate = open_gate(top, proc, "first build")
    first = wait_armed_in(ctx, proc, src)
    write(os.path.join(src, "main.c"), b"two\n")  # read already, not written
    finish_round(gate, top, 1, proc, "first build")
    gate = open_gate(top, proc, "the edit older than the first build's "
                     "output: the second round built nothing")
    let_make_finish(gate)
    wait_for_lines(rounds, 2, proc, "after the edit older than the output")
    with open(os.path.join(top, "build", "app"), "rb") as f:
        check(f.read() == b"two\n", "the second build did not build the "
              "edit saved while the first one ran")
    wait_armed_in(ctx, proc, src, other_than={first})
    time.sleep(QUIET)
    check(lines_of(rounds) == 2, f"{lines_of(rounds)} rounds with nothing "
          "edited after the second, expected 2")
    end_loop(proc, "after SIGTERM while waiting")


def rebuild_outputs_in_src(ctx, block, shell, tool):
    """An output written into src costs one empty make, not a spin."""
    top = project(ctx, tool, "output-in-src", "output-in-src")
    src = os.path.join(top, "src")
    rounds = os.path.join(top, "build", "rounds")
    proc = start_example(ctx, block, shell, top)
    armed = set()
    for edit, expected in ((None, 2), (b"two\n", 4)):
        if edit:
            # Saved in one step, renamed into place: a write that truncates
            # first would be two changes, and a busy machine may let the
            # first end the wait and the next round's wait be armed before
            # the second, which would end that one too.
            write(os.path.join(top, "build", "main.c.new"), edit)
            os.rename(os.path.join(top, "build", "main.c.new"),
                      os.path.join(src, "main.c"))
        gate = open_gate(top, proc, f"build {expected - 1}")
        armed.add(wait_armed_in(ctx, proc, src, other_than=armed))
        # make writes src/app, and its next round finds nothing to do.
        finish_round(gate, top, expected, proc, "outputs inside src")
        armed.add(wait_armed_in(ctx, proc, src, other_than=armed))
        time.sleep(QUIET)
        check(lines_of(rounds) == expected,
              f"outputs inside src: {lines_of(rounds)} makes, expected "
              f"{expected} (one empty make after each build)")
    end_loop(proc, "after SIGTERM while waiting")


def wait_build_reaped(proc, tool, why):
    """Returns once the round's build has ended and its shell has reaped
    it: a SIGINT that comes while the shell still waits for a build that
    then exits normally is taken as the build's own, and the loop goes on
    (which is how shells treat a program that catches Ctrl-C)."""
    deadline = time.monotonic() + EXIT_DEADLINE
    while any(n == tool for _, n in members(proc.pid, zombies=True)):
        check(time.monotonic() < deadline, f"{why}: {tool} went on")
        time.sleep(0.005)


def rebuild_ends_with_its_wait(ctx, block, shell, tool):
    """Ctrl-C (SIGINT to the whole process group, as a terminal sends it)
    and kill (SIGTERM to the loop's shell), during make and during the
    wait."""
    for name, moment in (("SIGINT", "wait"), ("SIGINT", "make"),
                         ("SIGTERM", "make")):
        why = f"after {name} during {moment}"
        top = project(ctx, tool, "edit", f"{name}-{moment}")
        proc = start_example(ctx, block, shell, top)
        gate = open_gate(top, proc, why)
        wait_armed_in(ctx, proc, os.path.join(top, "src"))
        if moment == "wait":
            finish_round(gate, top, 1, proc, why)
            wait_build_reaped(proc, tool, why)
        if name == "SIGINT":
            os.killpg(proc.pid, signal.SIGINT)
            if moment == "make":
                os.close(gate)
        else:
            os.kill(loop_shell(proc), signal.SIGTERM)
            let_make_finish(gate)  # the shell acts once make has ended
        status = expect_end(proc, EXIT_DEADLINE, why)
        check(status == 130 or (name == "SIGINT" and ended_by_sigint(status)),
              f"{why}: status {status}, expected 130")
        expect_no_process_left(proc, why)


def rebuild_stops_when_src_cannot_be_watched(ctx, block, shell, tool):
    top = project(ctx, tool, "plain", "no-src")
    shutil.rmtree(os.path.join(top, "src"))
    proc = start_example(ctx, block, shell, top)
    expect_end(proc, EXIT_DEADLINE, "with src missing")
    err = proc.stderr.read()
    check(err.count(b"Failed to monitor 'src'") == 1,
          f"with src missing: stderr {err!r}")
    check(lines_of(os.path.join(top, "build", "rounds")) == 1,
          "with src missing: not one build")
    expect_no_process_left(proc, "with src missing")


class Prompt:
    """An interactive bash on a terminal of its own, in a session of its
    own, with what it prints gathered as it comes."""

    def __init__(self, ctx, cwd):
        bin_dir = ctx.path("bin")
        if not os.path.isdir(bin_dir):
            os.mkdir(bin_dir)
            os.symlink(ctx.program, os.path.join(bin_dir, "tolvane"))
        command = ["bash", "--norc", "--noprofile", "-i"]
        if os.geteuid() == 0 and ctx.refuse:
            command = [ctx.refuse, "fanotify_init"] + command  # the walk
        environment = dict(os.environ, PS1="prompt$ ", TERM="dumb",
                           PATH=bin_dir + os.pathsep + os.environ["PATH"])
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe(command[0], command, environment)
            finally:
                os._exit(127)
        self.returncode = None
        self.output = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.stderr = self  # what the helpers read on a failure

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return
            if not data:
                return
            self.output += data

    def read(self):
        return bytes(self.output[-2000:])

    def poll(self):
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def type(self, text):
        os.write(self.fd, text.encode())

    def expect(self, marker, what):
        deadline = time.monotonic() + EXIT_DEADLINE
        while marker.encode() not in self.output:
            if self.poll() is not None or time.monotonic() > deadline:
                raise Failure(f"{what}: the shell printed {self.read()!r}"
                              + (f", and ended (status {self.returncode})"
                                 if self.returncode is not None else ""))
            time.sleep(0.01)

    def close(self):
        for pid, _ in members(self.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.poll() is None:
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def rebuild_pasted_at_a_prompt(ctx, block, tool):
    """The loop pasted at an interactive bash and ended with Ctrl-C, while
    it waits and while make runs: the loop ends with 130 and leaves no
    process and no trap, and the shell goes on."""
    if not shutil.which("bash"):
        raise Skip("no bash")
    for moment in ("wait", "make"):
        why = f"pasted, Ctrl-C during {moment}"
        top = project(ctx, tool, "edit", f"pasted-{moment}")
        prompt = Prompt(ctx, top)
        try:
            prompt.expect("prompt$ ", f"{why}: no prompt")
            prompt.type(block.text)
            gate = open_gate(top, prompt, why)
            wait_armed_in(ctx, prompt, os.path.join(top, "src"))
            if moment == "wait":
                finish_round(gate, top, 1, prompt, why)
                wait_build_reaped(prompt, tool, why)
            # Ctrl-C, as the terminal sends it: to make and the shell
            # of its recipe too, which reads at the gate.
            prompt.type("\x03")
            deadline = time.monotonic() + EXIT_DEADLINE
            while [n for p, n in members(prompt.pid) if p != prompt.pid]:
                check(prompt.poll() is None, f"{why}: the shell ended, "
                      f"status {prompt.returncode}")
                check(time.monotonic() < deadline, f"{why}: "
                      f"{members(prompt.pid)} still running")
                time.sleep(0.01)
            prompt.type('echo "status-$?"; trap -p; echo "alive-$((6*7))"\n')
            prompt.expect("alive-42", f"{why}: the shell did not go on")
            after = bytes(prompt.output).rsplit(b"trap -p;", 1)[-1]
            check(b"status-130" in after, f"{why}: not status 130: {after!r}")
            check(b"trap --" not in after, f"{why}: the shell keeps a trap: "
                  f"{after!r}")
            prompt.type("exit\n")
            deadline = time.monotonic() + EXIT_DEADLINE
            while prompt.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
        finally:
            prompt.close()
            if moment == "make":
                os.close(gate)


def check_rebuild_loop(ctx, block, tool="make"):
    for shell in shells():
        for run in (rebuild_builds_each_edit,
                    rebuild_builds_edit_older_than_output,
                    rebuild_outputs_in_src, rebuild_ends_with_its_wait,
                    rebuild_stops_when_src_cannot_be_watched):
            with labelled(f"{shell}, {run.__name__}",
                          then=lambda: end_sessions(ctx)):
                run(ctx, block, shell, tool)
    rebuild_pasted_at_a_prompt(ctx, block, tool)


def check_rebuild_loop_ninja(ctx, block):
    check_rebuild_loop(ctx, block, "ninja")


# --- Waiting for a file ---------------------------------------------------

def check_wait_for(ctx, block, marker, seconds, data=None, missing=False):
    """The loop ends soon after marker appears, also where no wait sees it
    appear; without it at the deadline, with status 1. Where its directory
    is missing: at once, with status 1; or, with missing, once the
    directory and then the marker are made."""
    directory = os.path.dirname(marker)

    def place(label):
        top = run_dir(ctx, label)
        os.makedirs(os.path.join(top, directory))
        return top

    timed = {shell: start_example(ctx, block, shell, place("deadline"))
             for shell in shells()}
    try:
        for shell in shells():
            wait_for_one_shell(ctx, block, shell, marker, seconds, data,
                               place, timed[shell], missing)
    finally:
        end_sessions(ctx)


def wait_for_one_shell(ctx, block, shell, marker, seconds, data, place,
                       timed, missing):
    directory = os.path.dirname(marker)
    with labelled(f"{shell}"):
        # The marker made while a wait is armed, after the data.
        top = place("marker")
        proc = start_example(ctx, block, shell, top)
        first = wait_armed_in(ctx, proc, os.path.join(top, directory))
        if data:
            for _ in range(30):
                with open(os.path.join(top, data), "ab") as f:
                    f.write(b"x" * 102400)
            wait_armed_in(ctx, proc, os.path.join(top, directory),
                          other_than={first})
        check(proc.poll() is None, f"ended before the marker, status "
              f"{proc.returncode}")
        made = time.monotonic()
        write(os.path.join(top, marker))
        status = expect_end(proc, CAP_BOUND, "after the marker")
        seen = time.monotonic() - made
        check(status == 0, f"status {status} once the marker was there;"
              f" stderr {proc.stderr.read()!r}")
        if data:
            check(os.path.getsize(os.path.join(top, data)) == 3072000,
                  "ended before the whole file was there")
        # A marker that no wait sees appear, as one made between the
        # test and the next wait: a link, in the directory from the
        # start, to a file made elsewhere.
        top = place("unseen")
        os.makedirs(os.path.join(top, "elsewhere"))
        os.symlink(os.path.relpath(os.path.join(top, "elsewhere", "m"),
                                   os.path.join(top, directory)),
                   os.path.join(top, marker))
        proc = start_example(ctx, block, shell, top)
        wait_armed_in(ctx, proc, os.path.join(top, directory))
        made = time.monotonic()
        write(os.path.join(top, "elsewhere", "m"))
        status = expect_end(proc, CAP_BOUND,
                            "after a marker that no wait saw appear")
        check(status == 0, f"status {status} for a marker no wait saw")
        took = time.monotonic() - made
        # The directory missing.
        top = run_dir(ctx, "missing")
        proc = start_example(ctx, block, shell, top)
        if missing:
            wait_for_directory(ctx, proc, top, marker)
        else:
            status = expect_end(proc, EXIT_DEADLINE,
                                f"with {directory} missing")
            err = proc.stderr.read()
            check(status == 1 and f"Failed to monitor '{directory}'".encode()
                  in err, f"with {directory} missing: status {status}, "
                  f"stderr {err!r}")
        # No marker: the deadline, counted from before the start.
        proc = timed
        status = expect_end(proc, seconds + EXIT_DEADLINE,
                            f"after its {seconds} s")
        ended = time.time() - proc.started
        check(status == 1, f"status {status} at the deadline")
        # Not before its deadline; how long after it, the machine decides
        # (each second's wait starts a process), within expect_end's bound.
        check(seconds <= ended,
              f"no marker: ended after {ended:.3f} s, before {seconds} s")
    print(f"{shell}: the loop ended {seen:.3f} s after the marker, "
          f"{took:.3f} s after one that no wait saw")


def wait_for_directory(ctx, proc, top, marker):
    """With the marker's directory missing, the loop waits on the one above
    it, then on the directory once it is made, and ends once the marker
    is there."""
    directory = os.path.join(top, os.path.dirname(marker))
    first = wait_armed_in(ctx, proc, os.path.dirname(directory))
    os.mkdir(directory)
    wait_armed_in(ctx, proc, directory, other_than={first})
    write(os.path.join(top, marker))
    status = expect_end(proc, CAP_BOUND, "after the marker, its directory "
                        "made after the start")
    check(status == 0, f"status {status} once the directory and the marker "
          f"were there; stderr {proc.stderr.read()!r}")


def check_download(ctx, block):
    check_wait_for(ctx, block, "incoming/report.csv.done", 60,
                   data="incoming/report.csv")


def check_wait_for_file(ctx, block):
    check_wait_for(ctx, block, "out/result.json", 10, missing=True)


# --- The others -----------------------------------------------------------

def check_tests_after_change(ctx, block):
    for shell in shells():
        home = run_dir(ctx, "home")
        top = os.path.join(home, "project")
        os.makedirs(os.path.join(top, "src", "deep"))
        write(os.path.join(top, "Makefile"), b"test:\n\t@echo ran > ran\n")
        proc = start_example(ctx, block, shell, top, env={"HOME": home})
        try:
            wait_armed_in(ctx, proc, os.path.join(top, "src", "deep"))
            write(os.path.join(top, "notes"))  # outside src
            time.sleep(QUIET)
            check(proc.poll() is None, f"{shell}: ended without a change in "
                  f"src, status {proc.returncode}")
            write(os.path.join(top, "src", "deep", "new"))
            status = expect_end(proc, EXIT_DEADLINE, "after a change")
            check(status == 0 and os.path.exists(os.path.join(top, "ran")),
                  f"{shell}: status {status}, make test ran: "
                  f"{os.path.exists(os.path.join(top, 'ran'))}")
        finally:
            end_sessions(ctx)


def one_liner(ctx, block, index):
    """The block's line index alone, as a block of its own."""
    lines = block.text.splitlines()
    check(len(lines) == 3, f"{len(lines)} one-liners, expected 3")
    return types.SimpleNamespace(text=lines[index] + "\n")


def check_one_liners(ctx, block):
    """Each line on its own: the build after a change below src, and none
    for a change beside it; the wait in incoming, ended by a change or by
    its 10 s; the wait for out/done, ended once it is there, and at once
    where out cannot be watched."""
    build, limit, marker = (one_liner(ctx, block, i) for i in range(3))
    timed = {}
    for shell in shells():
        top = run_dir(ctx, "limit")
        os.mkdir(os.path.join(top, "incoming"))
        timed[shell] = start_example(ctx, limit, shell, top)
    try:
        for shell in shells():
            top = run_dir(ctx, "build")
            os.makedirs(os.path.join(top, "src", "deep"))
            write(os.path.join(top, "Makefile"), b"all:\n\t@echo ran > ran\n")
            proc = start_example(ctx, build, shell, top)
            wait_armed_in(ctx, proc, os.path.join(top, "src", "deep"))
            write(os.path.join(top, "notes"))  # beside src
            time.sleep(QUIET)
            check(proc.poll() is None, f"{shell}: the build line ended "
                  f"without a change in src, status {proc.returncode}")
            write(os.path.join(top, "src", "deep", "new"))
            status = expect_end(proc, EXIT_DEADLINE, "after a change in src")
            check(status == 0 and os.path.exists(os.path.join(top, "ran")),
                  f"{shell}: the build line: status {status}, make ran: "
                  f"{os.path.exists(os.path.join(top, 'ran'))}")

            top = run_dir(ctx, "change")
            os.mkdir(os.path.join(top, "incoming"))
            proc = start_example(ctx, limit, shell, top)
            wait_armed_in(ctx, proc, os.path.join(top, "incoming"))
            write(os.path.join(top, "incoming", "new"))
            status = expect_end(proc, EXIT_DEADLINE, "after a change in "
                                "incoming")
            check(status == 0, f"{shell}: the incoming line: status {status}")

            top = run_dir(ctx, "marker")
            os.mkdir(os.path.join(top, "out"))
            proc = start_example(ctx, marker, shell, top)
            wait_armed_in(ctx, proc, os.path.join(top, "out"))
            write(os.path.join(top, "out", "done"))
            status = expect_end(proc, CAP_BOUND, "after out/done")
            check(status == 0, f"{shell}: the out/done line: status {status}")
            top = run_dir(ctx, "no-out")
            proc = start_example(ctx, marker, shell, top)
            expect_end(proc, EXIT_DEADLINE, "with out missing")
            err = proc.stderr.read()
            check(b"Failed to monitor 'out'" in err, f"{shell}: with out "
                  f"missing: stderr {err!r}")
        for shell, proc in timed.items():
            status = expect_end(proc, 10 + EXIT_DEADLINE, "after its 10 s")
            ended = time.time() - proc.started
            check(status == 0 and 10 <= ended,
                  f"{shell}: the incoming line with no change: status "
                  f"{status} after {ended:.3f} s, expected 0 after 10 s")
    finally:
        end_sessions(ctx)


JOB = """#!/bin/sh
# What the armed recipe starts once the wait is armed: a file in the
# directory that the walk reaches last.
touch "$(cat last)/made"
"""


def check_armed(ctx, block):
    """The recipe starts the job only once the whole tree is watched: the
    job's file, in the directory the walk reaches last, ends the wait. It
    gives up at once when tolvane cannot watch."""
    for shell in shells():
        top = run_dir(ctx, "armed")
        # Wide, and deep: the chain's last directory is watched last, long
        # after the top (the walk goes down a chain one directory at a
        # time), and a job started once the top is watched is too soon.
        for i in range(5000):
            os.makedirs(os.path.join(top, "out", "wide", str(i)))
        last = os.path.join(top, "out")
        for _ in range(1000):
            last = os.path.join(last, "d")
            os.mkdir(last)
        write(os.path.join(top, "last"), last.encode())
        write(os.path.join(top, "job"), JOB.encode())
        os.chmod(os.path.join(top, "job"), 0o755)
        proc = start_example(ctx, block, shell, top)
        status = expect_end(proc, EXIT_DEADLINE + ARMED_DEADLINE,
                            "after the job's change: it came before the "
                            "watch covered the tree")
        check(status == 0, f"{shell}: status {status}, stderr "
              f"{proc.stderr.read()!r}")
        check(os.path.exists(os.path.join(last, "made")),
              f"{shell}: the job did not run")
        top = run_dir(ctx, "no-out")
        write(os.path.join(top, "job"), b"#!/bin/sh\n")
        os.chmod(os.path.join(top, "job"), 0o755)
        proc = start_example(ctx, block, shell, top)
        status = expect_end(proc, EXIT_DEADLINE, "with out missing")
        check(status == 1, f"{shell}: with out missing, status {status}")
    end_sessions(ctx)


CONFTEST = """import os


def pytest_sessionfinish(session):
    with open(os.environ["PYTEST_RUNS"], "a") as f:
        f.write("run\\n")
"""


def check_pytest_loop(ctx, block):
    """At a project's root, pytest runs once for each edit: its own writes
    do not end the next wait."""
    if subprocess.run(["sh", "-c", "command -v pytest"],
                      stdout=subprocess.DEVNULL).returncode != 0:
        raise Skip("no pytest on PATH (Debian's python3-pytest)")
    for shell in shells():
        top = run_dir(ctx, "pytest")
        runs = ctx.path(f"pytest-runs-{shell}")
        os.makedirs(os.path.join(top, "tests"))
        write(os.path.join(top, "conftest.py"), CONFTEST.encode())
        write(os.path.join(top, "tests", "test_one.py"),
              b"def test_one():\n    assert True\n")
        proc = start_example(ctx, block, shell, top,
                             env={"PYTEST_RUNS": runs})
        # The round's wait, armed before pytest ran, lasts.
        wait_armed_in(ctx, proc, top)
        wait_for_lines(runs, 1, proc, "the first pytest")
        time.sleep(QUIET)
        check(lines_of(runs) == 1, f"{shell}: {lines_of(runs)} pytest runs "
              "with nothing edited, expected 1")
        write(os.path.join(top, "tests", "test_two.py"),
              b"def test_two():\n    assert True\n")
        wait_for_lines(runs, 2, proc, "after an edit")
        time.sleep(QUIET)
        check(lines_of(runs) == 2, f"{shell}: {lines_of(runs)} pytest runs "
              "after one edit, expected 2")
        end_loop(proc, f"{shell}: after SIGTERM")
    end_sessions(ctx)


def check_diagnose(ctx, block):
    """What the recipe says of a tree, a missing directory, a file and a
    directory that may not be searched. As root it runs as a uid of its
    own, with one tolvane of that uid waiting, so that the counts of
    watches and instances in use are exact."""
    if os.geteuid() == 0:
        prefix = as_unused_user()
        ctx.open_to_others()
    else:
        prefix = ()
    tree = run_dir(ctx, "tree")
    os.makedirs(os.path.join(tree, "src", "a", "b"))
    waiting = ctx.start("-d", os.path.join(tree, "src"), "-s", prefix=prefix)
    ctx.wait_armed(waiting, *(os.path.join(tree, *parts) for parts in
                              (["src"], ["src", "a"], ["src", "a", "b"])))
    missing = run_dir(ctx, "missing")
    a_file = run_dir(ctx, "file")
    write(os.path.join(a_file, "src"))
    locked = run_dir(ctx, "locked")
    os.mkdir(os.path.join(locked, "src"))
    os.chmod(os.path.join(locked, "src"), 0o000)
    listed = run_dir(ctx, "listed")  # may be listed, not searched
    os.mkdir(os.path.join(listed, "src"))
    os.chmod(os.path.join(listed, "src"), 0o644)
    try:
        diagnose_each(ctx, block, prefix, tree, missing, a_file, locked,
                      listed)
    finally:
        os.chmod(os.path.join(locked, "src"), 0o755)
        os.chmod(os.path.join(listed, "src"), 0o755)


def diagnose_each(ctx, block, prefix, tree, missing, a_file, locked,
                  listed):
    watches = read_text("/proc/sys/fs/inotify/max_user_watches").strip()
    instances = read_text("/proc/sys/fs/inotify/max_user_instances").strip()
    not_dir = "src: not a directory (or missing)"
    no_search = "src: may not be listed and searched"
    exact = bool(prefix)
    for shell in shells():
        for top, says, lacks in ((tree, [], [not_dir, no_search]),
                                 (missing, [not_dir], []),
                                 (a_file, [not_dir], []),
                                 (locked, [no_search], [not_dir]),
                                 (listed, [no_search], [not_dir])):
            proc = start_example(ctx, block, shell, top, prefix=prefix)
            expect_end(proc, EXIT_DEADLINE, "")
            out = proc.stdout.read().decode()
            where = f"{shell}, {os.path.basename(top)}: {out!r}"
            check(proc.returncode == 0, f"{where}: status {proc.returncode}")
            for line in says:
                check(line in out.splitlines(), f"{where} lacks {line!r}")
            for line in lacks:
                check(line not in out, f"{where} says {line!r}")
            check(f"watches allowed: {watches}," in out and
                  f"allowed: {instances}" in out, f"{where}: not the limits")
            if top == tree:
                check("directories: 3," in out, f"{where}: not 3 directories")
                used = out.split("in use: ")
                watched, held = (int(part.split()[0].rstrip(","))
                                 for part in used[1:3])
                check((watched, held) == (3, 1) if exact else
                      watched >= 3 and held >= 1,
                      f"{where}: in use {watched} watches, {held} "
                      "instances, with one tolvane waiting on 3 directories")


def check_raise_watches(ctx, block):
    """Run against a stand-in for the setting, bind-mounted over it in a
    mount namespace of the case's own, whose /proc is made private first
    (not /, which in a chroot is no mount point): the machine's own is
    never changed."""
    need_root()
    setting = "/proc/sys/fs/inotify/max_user_watches"
    for before, after in ((8192, 524288), (524288, 524288),
                          (1048576, 1048576)):
        for shell in shells():
            stand_in = ctx.path(f"watches-{shell}-{before}")
            write(stand_in, f"{before}\n".encode())
            top = run_dir(ctx, "raise")
            proc = start_example(ctx, block, shell, top, prefix=(
                "unshare", "--mount", "--propagation", "unchanged", "sh",
                "-c", 'mount --make-rprivate /proc && mount --bind "$0" "$1" '
                '&& shift && exec "$@"', stand_in, setting))
            status = expect_end(proc, EXIT_DEADLINE, "")
            err = proc.stderr.read()
            if b"mount" in err and status != 0:
                raise Skip(f"cannot bind a stand-in over {setting}: {err!r}")
            with open(stand_in) as f:
                value = int(f.read())
            check(status == 0 and value == after,
                  f"{shell}, from {before}: status {status}, {value}, "
                  f"expected {after}; stderr {err!r}")


# --- The Windows README's .bat files, under Wine -------------------------

def start_bat(ctx, block, cwd):
    """Runs the .bat file as written by cmd, with tolvane.exe beside it,
    where cmd looks first."""
    shutil.copy(ctx.program, os.path.join(cwd, "tolvane.exe"))
    with open(os.path.join(cwd, f"{block.name}.bat"), "w", newline="") as f:
        f.write(block.text)
    environment = dict(os.environ)
    environment["LC_ALL"] = "C.UTF-8"
    proc = subprocess.Popen([ctx.wine, "cmd", "/c", f"{block.name}.bat"],
                            cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, env=environment)
    ctx.procs.append(proc)
    return proc


def check_windows_wait_for_file(ctx, block):
    """Ends soon after the marker, also one that no wait sees appear;
    status 1 at once where incoming is missing."""
    bound = 2 * CAP_BOUND  # a Windows program's start under Wine is slow
    for label in ("marker", "unseen"):
        top = run_dir(ctx, label)
        incoming = os.path.join(top, "incoming")
        os.makedirs(incoming)
        marker = os.path.join(incoming, "report.csv.done")
        if label == "unseen":
            os.makedirs(os.path.join(top, "elsewhere"))
            os.symlink(os.path.join("..", "elsewhere", "m"), marker)
            marker = os.path.join(top, "elsewhere", "m")
        proc = start_bat(ctx, block, top)
        ctx.wait_armed(proc, incoming)
        write(marker)
        status = expect_end(proc, bound, f"after the {label} marker")
        check(status == 0, f"{label} marker: status {status}, stderr "
              f"{proc.stderr.read()!r}")
    top = run_dir(ctx, "missing")
    proc = start_bat(ctx, block, top)
    status = expect_end(proc, EXIT_DEADLINE + bound, "with incoming missing")
    err = proc.stderr.read()
    check(status == 1 and b"Failed to monitor 'incoming'" in err,
          f"with incoming missing: status {status}, stderr {err!r}")


def words_of(pid):
    """The command line of a Windows program under Wine, as its words: Wine
    keeps it in the process's first argument, padded with NULs."""
    return read_text(f"/proc/{pid}/cmdline").replace("\0", " ").split()


def wait_new_armed(ctx, proc, words, directory, seen):
    """Once a process of the .bat file's session that ran with words, and
    that seen does not hold, is alive and Wine's server watches directory:
    adds it to seen. A watch that a program has ended is gone before cmd
    starts the next one, so the watch is that process's."""
    deadline = time.monotonic() + ARMED_DEADLINE
    inode = os.stat(directory).st_ino
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"the .bat file ended (status {proc.returncode}) "
                          f"before {' '.join(words)} was armed; stderr "
                          f"{proc.stderr.read()!r}")
        for pid, _, start in members(proc.pid, started=True):
            if (pid, start) not in seen and words_of(pid) == words and \
                    inode in ctx.watched(proc)[0]:
                seen.add((pid, start))
                return
        time.sleep(0.005)
    raise Failure(f"{' '.join(words)} of the .bat file was not armed on "
                  f"{directory} in time; its session holds "
                  f"{[(pid, words_of(pid)) for pid, _ in members(proc.pid)]}")


def check_windows_rebuild(ctx, block):
    """Builds once after each edit below src, and goes on; stops with
    status 1 at once where src cannot be watched. Wine's cmd runs a pipe's
    sides one after the other, so the build comes after the wait, not
    beside it. The build is tolvane.exe as nmake.exe: it lasts until the
    case marks its end by a file beside src, which ends no wait on src."""
    top = run_dir(ctx, "rebuild")
    os.mkdir(os.path.join(top, "src"))
    shutil.copy(ctx.program, os.path.join(top, "nmake.exe"))
    proc = start_bat(ctx, block, top)
    seen = set()
    for edit in range(1, 3):
        with labelled(f"edit {edit}"):
            wait_new_armed(ctx, proc, ["tolvane", "-d", "src", "-s"],
                           os.path.join(top, "src"), seen)
            write(os.path.join(top, "src", f"edit-{edit}.c"))
            wait_new_armed(ctx, proc, ["nmake"], top, seen)
            write(os.path.join(top, f"built-{edit}"))
    with labelled("after the last build"):
        wait_new_armed(ctx, proc, ["tolvane", "-d", "src", "-s"],
                       os.path.join(top, "src"), seen)
        time.sleep(ctx.quiet)  # a build with no edit would show here
        running = [words_of(pid) for pid, _ in members(proc.pid)]
        check(["nmake"] not in running and proc.poll() is None,
              f"with no edit: status {proc.returncode}, running {running}")
    ctx.finish()
    top = run_dir(ctx, "no-src")
    shutil.copy(ctx.program, os.path.join(top, "nmake.exe"))
    proc = start_bat(ctx, block, top)
    status = expect_end(proc, EXIT_DEADLINE + 2 * CAP_BOUND,
                        "with src missing")
    err = proc.stderr.read()
    check(status == 1 and err.count(b"Failed to monitor 'src'") == 1,
          f"with src missing: status {status}, stderr {err!r}")


BRACKETS = {")": "(", "}": "{", "]": "["}


def powershell_faults(name, text):
    """Where a PowerShell file does not lex: a string, a here-string or a
    comment left open, a character the language has no token for, or its
    brackets not paired. Its commands are not run: no PowerShell here."""
    from pygments.lexers import PowerShellLexer
    from pygments.token import Error, Punctuation
    faults = []
    open_brackets = []
    line = 1
    for kind, value in PowerShellLexer().get_tokens(text):
        if kind in Error:
            faults.append(f"{name}, its line {line}: {value!r} does not lex")
        elif kind in Punctuation and value in "({[":
            open_brackets.append((value, line))
        elif kind in Punctuation and value in BRACKETS:
            if not open_brackets or open_brackets[-1][0] != BRACKETS[value]:
                faults.append(f"{name}, its line {line}: {value!r} closes "
                              "nothing")
                return faults
            open_brackets.pop()
        line += value.count("\n")
    faults += [f"{name}, its line {at}: {bracket!r} is not closed"
               for bracket, at in open_brackets]
    return faults


def check_powershell_lexed(ctx):
    """Each PowerShell block of the Windows README lexes, with its brackets
    paired: the one check of them this machine can make."""
    if importlib.util.find_spec("pygments") is None:
        raise Skip("no Pygments (Debian's python3-pygments) to lex "
                   "PowerShell with")
    with open(documents.WINDOWS_README, encoding="utf-8") as f:
        blocks = [block for block in documents.windows_blocks(f.read())
                  if block.file and block.file.endswith(".ps1")]
    check(blocks, "no PowerShell block in the Windows README")
    faults = []
    for block in blocks:
        faults += powershell_faults(block.where(), block.text)
    check(not faults, "; ".join(faults))


# Run under Wine by the cases; the others, and why not.
WINDOWS_CHECKS = {"wait-for-file": check_windows_wait_for_file,
                  "rebuild": check_windows_rebuild}
WINDOWS_NOT_RUN = {
    "rebuild-ps1": "needs PowerShell, which neither Debian nor Wine has; "
                   "examples_powershell_lexed lexes it",
    "wait-for-file-ps1": "needs PowerShell, which neither Debian nor Wine "
                         "has; examples_powershell_lexed lexes it",
}


CHECKS = {
    "one-liners": check_one_liners,
    "armed": check_armed,
    "rebuild-loop": check_rebuild_loop,
    "rebuild-loop-ninja": check_rebuild_loop_ninja,
    "pytest-loop": check_pytest_loop,
    "download": check_download,
    "wait-for-file": check_wait_for_file,
    "tests-after-change": check_tests_after_change,
    "diagnose": check_diagnose,
    "raise-watches": check_raise_watches,
}


def runs_tolvane(text):
    """Whether a block runs tolvane (its comments left out)."""
    for line in text.splitlines():
        code = line.split(" #")[0] if not line.lstrip().startswith("#") \
            else ""
        if "tolvane" in code.split():
            return True
    return False


def twins_differ(blocks):
    """Where a file of examples/ is not the block it is shipped from, as
    written (a shell file with an opening comment of its own): those
    blocks' cases run the files."""
    faults = []
    try:
        files = documents.example_files()
    except OSError as e:
        return [f"examples/: {e}"]
    twins = {block.file: block for block in blocks if block.file}
    for name, text in files.items():
        block = twins.get(name)
        if block is None:
            faults.append(f"examples/{name}: no block of the documents "
                          "shows it, so no test runs it")
        elif block.doc == "windows" and \
                block.text != text.replace("\n", "\r\n"):
            faults.append(f"examples/{name} differs from its block at "
                          f"{block.where()}")
        elif block.doc != "windows" and (
                not text.startswith("#!/bin/sh\n") or
                block.text != documents.without_opening_comment(text)):
            faults.append(f"examples/{name} is not #!/bin/sh, comments, "
                          f"then its block at {block.where()}")
    return faults


def register():
    try:
        blocks = documents.all_blocks()
        problem = None
    except (OSError, documents.DocumentError) as e:
        blocks = []
        problem = str(e)

    def all_checked(ctx):
        check(problem is None, problem or "")
        faults = []
        seen = set()
        for block in blocks:
            if block.doc == "windows":
                known = block.name in WINDOWS_CHECKS or \
                    block.name in WINDOWS_NOT_RUN
                if not known:
                    faults.append(f"{block.where()}: a .bat file with no "
                                  "rem NAME.bat line, or no check for it")
                continue
            if block.name is None:
                if block.doc == "man" or runs_tolvane(block.text):
                    faults.append(f"{block.where()}: an example with no "
                                  "name, which no test runs")
            elif block.name not in CHECKS and \
                    block.name not in RUN_BY_PACKAGE_CHECK:
                faults.append(f"{block.where()}: no check for {block.name}")
            elif (block.doc, block.name) in seen:
                faults.append(f"{block.where()}: {block.name} again")
            seen.add((block.doc, block.name))
        faults += twins_differ(blocks)
        check(not faults, "; ".join(faults))

    CASES["examples_all_checked"] = (all_checked, True, False, False)
    CASES["examples_powershell_lexed"] = (check_powershell_lexed, True,
                                          False, False)
    for block in blocks:
        if block.doc == "windows" and block.name in WINDOWS_CHECKS:
            name = f"example_windows_{block.name.replace('-', '_')}"
            CASES[name] = (
                lambda ctx, b=block: WINDOWS_CHECKS[b.name](ctx, b), False,
                True, False)
        elif block.doc != "windows" and block.name in CHECKS:
            name = f"example_{block.doc}_{block.name.replace('-', '_')}"
            CASES[name] = (
                lambda ctx, b=block: CHECKS[b.name](ctx, b), True, False,
                False)


register()
