"""unmounted_init.py COMMAND [ARG...], as PID 1 of a pid namespace whose
/proc is the namespace's above it (no proc mounted for it), that never
reaps (SIGCHLD at its default): runs the command, then waits until every
process left to it has ended (or 10 s passed), and prints one line of
JSON: the command's status, how many processes were left and how many of
them are zombies."""

import json
import os
import subprocess
import sys
import time

run = subprocess.run(sys.argv[1:], timeout=20)
# /proc names this process as the namespace above numbers it.
me = os.readlink("/proc/self")
deadline = time.monotonic() + 10
while True:
    with open(f"/proc/{me}/task/{me}/children") as f:
        pids = f.read().split()
    states = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            pass
    if all(state == "Z" for state in states) or time.monotonic() > deadline:
        break
    time.sleep(0.01)
print(json.dumps({"status": run.returncode,
                  "zombies": sum(state == "Z" for state in states),
                  "left": len(states)}), flush=True)
