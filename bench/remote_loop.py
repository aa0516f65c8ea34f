#!/usr/bin/env python3
"""A loop around a remote wait that writes into the tree it watches, as a
build loop whose outputs land in the tree does:

  while tolvane -d M -t 2000; do <append to a file below M>; done

on bindfs over a local directory, with the file server's clock ahead of
tolvane's by each of --leads seconds (the server is this machine: tolvane's
own clock is set back by that much, by the change_after_clock helper
preloaded with CLOCK_BEHIND). Each round appends to a file through the
mount, pauses (not at all, 50 ms, or a second longer than the lead),
starts tolvane, and counts the round as a false exit when tolvane ends
with status 0 before its time limit: nothing changes after it starts.

  bench/remote_loop.py [--program build/native/tolvane] [--rounds 10]
                       [--leads 0,1,2,4,6]
                       [--preload build/native/tests/libchange_after_clock.so]

Prints, for each lead and pause, the false exits out of the rounds. Needs
root or the fuse group, and bindfs.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import HERE, bench_parser  # noqa

LIMIT_MS = 2000


def false_exits(program, preload, mnt, written, lead, pause, rounds):
    """How many of rounds waits, each started pause seconds after an append
    to written, ended before their limit."""
    env = dict(os.environ, LD_PRELOAD=preload, CLOCK_BEHIND=str(lead))
    count = 0
    for _ in range(rounds):
        with open(written, "a") as f:
            f.write("x")
        time.sleep(pause)
        started = time.monotonic()
        run = subprocess.run([program, "-d", mnt, "-t", str(LIMIT_MS)],
                             env=env, timeout=60, capture_output=True)
        took = time.monotonic() - started
        if run.returncode != 0:
            raise RuntimeError(f"tolvane failed: {run.stderr!r}")
        if took < LIMIT_MS / 1000 * 0.9:
            count += 1
    return count


def main():
    parser = bench_parser(10, "")
    parser.add_argument("--leads", default="0,1,2,4,6")
    parser.add_argument("--preload", default=os.path.join(
        HERE, "..", "build", "native", "tests", "libchange_after_clock.so"))
    options = parser.parse_args()
    if shutil.which("bindfs") is None:
        sys.exit("remote_loop.py: bindfs is not installed")
    program = os.path.abspath(options.program)
    preload = os.path.abspath(options.preload)
    work = tempfile.mkdtemp(prefix="tolvane-bench-")
    back, mnt = os.path.join(work, "back"), os.path.join(work, "mnt")
    os.makedirs(back)
    os.makedirs(mnt)
    written = os.path.join(mnt, "written")
    print(f"# {program}, bindfs, {options.rounds} rounds a row, "
          f"-t {LIMIT_MS}")
    print(f"{'lead s':>6} {'pause s':>7} {'false exits':>11}")
    subprocess.run(["bindfs", back, mnt], check=True)
    open(written, "w").close()
    try:
        for lead in [float(x) for x in options.leads.split(",")]:
            for pause in (0.0, 0.05, lead + 1):
                count = false_exits(program, preload, mnt, written, lead,
                                    pause, options.rounds)
                print(f"{lead:>6g} {pause:>7g} {count:>5} of "
                      f"{options.rounds}", flush=True)
    finally:
        subprocess.run(["fusermount", "-u", mnt])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
