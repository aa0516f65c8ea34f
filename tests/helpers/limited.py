"""limited.py PROGRAM TOP LIMIT RUNS CLOSER DIRECTORY..., as PID 1 of a user
and pid namespace of its own, which reaps: sets the user's limit of inotify
watches to LIMIT (and of instances to 128), starts CLOSER (the compiled
closer helper) on the DIRECTORYs given, a child of an earlier run that
still holds their watches, and PROGRAM -s -d TOP -t 0 on the tree; once
PROGRAM has taken every watch there is room for, ends CLOSER; then runs
PROGRAM -s -t 0 RUNS times back to back. Prints one line of JSON: what
CLOSER said, whether the first run was still waiting with the room taken,
and each run's status and standard error. Every wait is bounded by 20 s."""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "blackbox"))
import kernel  # noqa: E402

program, top, limit, runs, closer = sys.argv[1:6]
held = sys.argv[6:]
signal.signal(signal.SIGCHLD, lambda number, frame: None)
for name, value in (("max_inotify_watches", limit),
                    ("max_inotify_instances", "128")):
    with open(f"/proc/sys/user/{name}", "w") as f:
        f.write(value)
result = {}
holder = subprocess.Popen([closer] + held, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE)
result["closer"] = holder.stdout.readline().decode().strip()
first = subprocess.Popen([program, "-s", "-d", top, "-t", "0"],
                         stderr=subprocess.PIPE)
room = int(limit) - len(held)
deadline = time.monotonic() + 20
seen = 0
while first.poll() is None and time.monotonic() < deadline:
    seen = kernel.watch_count(first.pid)
    if seen >= room:
        break
    time.sleep(0.002)
result["waiting"] = first.poll() is None
result["room_taken"] = seen
holder.stdin.close()
holder.wait()
try:
    first.wait(timeout=20)
except subprocess.TimeoutExpired:
    first.kill()
    first.wait()
result["first"] = [first.returncode, first.stderr.read().decode()]
statuses = []
for _ in range(int(runs)):
    run = subprocess.run([program, "-s", "-d", top, "-t", "0"],
                         stderr=subprocess.PIPE, timeout=20)
    statuses.append([run.returncode, run.stderr.decode()])
result["runs"] = statuses
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        if os.waitpid(-1, os.WNOHANG) == (0, 0):
            time.sleep(0.002)
    except ChildProcessError:
        break
print(json.dumps(result), flush=True)
