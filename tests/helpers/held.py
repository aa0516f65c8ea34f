"""held.py PROGRAM TOP SUB HELD TOTAL LIMIT PHASES CLOSER DIRECTORY..., as
PID 1 of a user and pid namespace of its own, which reaps, under the limit
of inotify watches LIMIT: runs the phases named in PHASES (a comma-separated
list) on the tree TOP, whose subdirectory SUB holds HELD of its TOTAL
directories, and prints what it saw as one line of JSON. CLOSER is the
compiled closer helper, and the DIRECTORYs what it holds in "lookalike".

A real child of an earlier run is held for as long as a phase needs it: a
run on SUB is ended by a change while ptrace stops it at its exit
(PTRACE_EVENT_EXIT), before its descriptors are closed: its child then
holds the watches (or the one instance, without -s) and waits for the end
of the run's socket, until the run is let go.
- "bounded": a run with -t 300, and one with -t 0, meet the limit while
  the child holds its watches: their status.
- "waits": a run without -t takes the room there is, and waits: the
  child's priorities before, and once the run waits on it (a pidfd of the
  child's in the run); how many of 20 looks at the run's threads found one
  running; once the child is let go, the run's whole watch, and its end.
- "instances": the same with one instance allowed, which the child holds:
  the run, without -s, waits for it and then arms.
- "lookalike": CLOSER, a process with the child's name and no lock of one,
  holds the DIRECTORYs' watches, or with one instance allowed the one
  instance: a run without -t fails.
- "back_to_back": four runs with -t 1000, each started as the last ends.
- "below": the child is held in a user namespace below (unshare -Ur), and
  a run here waits for it, then arms.
- "above": a run in a namespace below, which sets no limit of its own,
  waits for the child held here, then arms.
- "own_limit": the same run, where its namespace sets a watch limit of its
  own, half the room, which it meets: it fails without waiting.
- "killed": the child is killed, and leaves its closer file; beside CLOSER
  a run fails at once, and the file is gone after it.
"nested" says why a namespace below cannot be made, where it cannot.
Every wait is bounded by 20 s."""

import ctypes
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "blackbox"))
import kernel  # noqa: E402

program, top, sub, held, total, limit, phases, closer = sys.argv[1:9]
held, total, limit, phases = int(held), int(total), int(limit), \
    phases.split(",")
signal.signal(signal.SIGCHLD, lambda number, frame: None)
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long] * 2 + [ctypes.c_void_p] * 2
libc.syscall.restype = ctypes.c_long
IOPRIO_GET = {"x86_64": 252, "aarch64": 31}.get(os.uname().machine)
# LeakSanitizer's look at the threads at the exit would meet the tracer.
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")

def set_limits(watch_limit, instances):
    for name, value in (("max_inotify_watches", watch_limit),
                        ("max_inotify_instances", instances)):
        with open(f"/proc/sys/user/{name}", "w") as f:
            f.write(str(value))

def until(what, ready, proc=None, seconds=20):
    deadline = time.monotonic() + seconds
    while not ready():
        if proc is not None and proc.poll() is not None:
            raise SystemExit(f"{what}: the run ended, status "
                             f"{proc.returncode}: {proc.stderr.read()!r}")
        if time.monotonic() > deadline:
            raise SystemExit(f"{what}: not within {seconds} s")
        time.sleep(0.002)

def priorities(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    io = libc.syscall(IOPRIO_GET, 1, pid) >> 13 if IOPRIO_GET else None
    return {"nice": int(fields[16]), "policy": int(fields[38]), "io": io}

def waits_on(proc, pid):
    # The run holds a pidfd of the process.
    for fd in os.listdir(f"/proc/{proc.pid}/fd"):
        try:
            if os.readlink(f"/proc/{proc.pid}/fd/{fd}") != \
                    "anon_inode:[pidfd]":
                continue
            with open(f"/proc/{proc.pid}/fdinfo/{fd}") as f:
                if f"Pid:\t{pid}\n" in f.read():
                    return True
        except OSError:
            pass
    return False

def running_looks(pid):
    found = 0
    for _ in range(20):
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
        found += "R" in states
        time.sleep(0.005)
    return found

def reap(pid):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG | 0x40000000)  # __WALL
        if done:
            return status
        time.sleep(0.002)
    raise SystemExit(f"process {pid} did not stop")

def hold_child(args, count, prefix=()):
    # Returns the held run and its child.
    run = subprocess.Popen(list(prefix) + [program] + args + ["-d", sub],
                           env=ENV, stderr=subprocess.PIPE)
    until("the run on SUB armed",
          lambda: kernel.watch_count(run.pid) >= count, run)
    if libc.ptrace(0x4206, run.pid, None, 0x40) != 0:  # SEIZE, TRACEEXIT
        raise SystemExit("ptrace: " + os.strerror(ctypes.get_errno()))
    with open(os.path.join(sub, "end"), "w"):
        pass
    status = reap(run.pid)
    if not os.WIFSTOPPED(status) or status >> 16 != 6:  # PTRACE_EVENT_EXIT
        raise SystemExit(f"the run on SUB: status {status:#x}")
    os.remove(os.path.join(sub, "end"))
    with open(f"/proc/{run.pid}/task/{run.pid}/children") as f:
        child = int(f.read().split()[0])
    return run, child

def let_go(run):
    libc.ptrace(17, run.pid, None, None)  # PTRACE_DETACH
    run.returncode = os.waitstatus_to_exitcode(reap(run.pid))

def finish(run):
    with open(os.path.join(top, "new"), "w"):
        pass
    try:
        run.wait(timeout=20)
    except subprocess.TimeoutExpired:
        run.kill()
        run.wait()
    os.remove(os.path.join(top, "new"))
    return [run.returncode, run.stderr.read().decode()]

def ended(args, seconds=10, prefix=()):
    try:
        done = subprocess.run(list(prefix) + [program] + args,
                              stderr=subprocess.PIPE, timeout=seconds)
    except subprocess.TimeoutExpired:
        return "still waiting"
    return [done.returncode, done.stderr.decode()]

def settle():
    # Every child left to this process ends, and is reaped.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                time.sleep(0.002)
        except ChildProcessError:
            return

result = {}
if "bounded" in phases or "waits" in phases:
    set_limits(limit, 128)
    holder, child = hold_child(["-s"], held)
    result["child"] = priorities(child)
    if "bounded" in phases:
        result["bounded"] = [ended(["-s", "-d", top, "-t", bound])
                             for bound in ("300", "0")]
    if "waits" in phases:
        run = subprocess.Popen([program, "-s", "-d", top],
                               stderr=subprocess.PIPE)
        until("the run waiting for the child",
              lambda: waits_on(run, child) and
              kernel.watch_count(run.pid) >= limit - held, run)
        result["room_taken"] = kernel.watch_count(run.pid)
        result["raised"] = priorities(child)
        result["running_looks"] = running_looks(run.pid)
        let_go(holder)
        until("the run armed once the child ended",
              lambda: kernel.watch_count(run.pid) >= total, run)
        result["waits"] = finish(run)
    else:
        let_go(holder)
    settle()
if "instances" in phases:
    set_limits(limit, 1)
    holder, child = hold_child([], 1)
    run = subprocess.Popen([program, "-d", top], stderr=subprocess.PIPE)
    until("the run waiting for the child's instance",
          lambda: waits_on(run, child), run)
    let_go(holder)
    until("the run armed once the child ended",
          lambda: kernel.watch_count(run.pid) >= 1, run)
    result["instances"] = finish(run)
    settle()
if "lookalike" in phases:
    result["lookalike"] = []
    for instances, held_args, args in (
            (128, sys.argv[9:], ["-s", "-d", top]),
            (1, [], ["-d", top])):
        set_limits(limit, instances)
        looks = subprocess.Popen([closer] + held_args, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        armed = looks.stdout.readline().decode().strip()
        result["lookalike"].append([armed, ended(args)])
        looks.stdin.close()
        looks.wait()
BELOW = ("unshare", "-Ur")
# A namespace below that sets a watch limit of its own, half the room.
OWN_LIMIT = ("unshare", "-Ur", "sh", "-c",
             f"echo {(limit - held) // 2} > /proc/sys/user/max_inotify_watches"
             ' && exec "$@"', "sh")
CLOSER_FILE = (f"/tmp/tolvane-close.{os.geteuid()}."
               f"{os.stat('/proc/self/ns/user').st_ino}")

def waits_then_arms(holder, child, prefix=()):
    # A run without -t (under prefix) waits for the child, and arms once
    # it is let go: its end.
    run = subprocess.Popen(list(prefix) + [program, "-s", "-d", top],
                           env=ENV, stderr=subprocess.PIPE)
    until("the run waiting for the child", lambda: waits_on(run, child), run)
    let_go(holder)
    until("the run armed once the child ended",
          lambda: kernel.watch_count(run.pid) >= total, run)
    return finish(run)

nested = subprocess.run(list(OWN_LIMIT) + ["true"], capture_output=True)
if nested.returncode != 0:
    result["nested"] = nested.stderr.decode(errors="replace").strip()
    phases = [p for p in phases if p not in ("below", "above", "own_limit")]
if "below" in phases:
    set_limits(limit, 128)
    result["below"] = waits_then_arms(*hold_child(["-s"], held, BELOW))
    settle()
if "above" in phases:
    set_limits(limit, 128)
    result["above"] = waits_then_arms(*hold_child(["-s"], held), BELOW)
    settle()
if "own_limit" in phases:
    set_limits(limit, 128)
    holder, child = hold_child(["-s"], held)
    result["own_limit"] = ended(["-s", "-d", top], prefix=OWN_LIMIT)
    let_go(holder)
    settle()
if "killed" in phases:
    set_limits(limit, 128)
    holder, child = hold_child(["-s"], held)
    os.kill(child, signal.SIGKILL)
    let_go(holder)
    settle()
    left = os.path.exists(CLOSER_FILE)
    looks = subprocess.Popen([closer] + sys.argv[9:], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    armed = looks.stdout.readline().decode().strip()
    result["killed"] = [left, armed, ended(["-s", "-d", top]),
                        os.path.exists(CLOSER_FILE)]
    looks.stdin.close()
    looks.wait()
if "back_to_back" in phases:
    set_limits(limit, 128)
    result["back_to_back"] = [ended(["-s", "-d", top, "-t", "1000"])
                              for _ in range(4)]
settle()
print(json.dumps(result), flush=True)
