"""neighbours.py PROGRAM TOP DEEPEST, as root of a user namespace of its
own: twenty waits PROGRAM -s -d TOP on a tree of 1,111 directories, and
then one more inotify instance (what inotifywait or an editor would need),
all under the kernel's default of 128 instances for the user; then a change
at DEEPEST, which must end every wait. Prints
"failed=[what failed ones said] one_more=whether the instance was had",
and a line for each wait that did not end with status 0. It cannot tell a
wait that is slow to arm from one that never will but by its 20 s."""

import ctypes
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "blackbox"))
import kernel  # noqa: E402

program, top, deepest = sys.argv[1:4]
with open("/proc/sys/user/max_inotify_instances", "w") as f:
    f.write("128")
procs = [subprocess.Popen([program, "-s", "-d", top, "-t", "60000"],
                          stderr=subprocess.PIPE) for _ in range(20)]
deadline = time.monotonic() + 20
failed = []
try:
    for proc in procs:
        while proc.poll() is None and kernel.watch_count(proc.pid) < 1111 \
                and time.monotonic() < deadline:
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
