#!/usr/bin/env python3
"""Counts stale builds of the rebuild loops: each trial saves an edit, and
a second one while the compiler builds the first, then waits until the loop
is idle again and runs the program it built, which prints its version. A
build that prints the first edit's version is stale: the second edit was
saved and seen, but never built.

  bench/stale_builds.py [--trials 12] [--program build/native/tolvane]
                        [--loops new,plain] [--tools make,ninja]

Loops: "new" is examples/rebuild-loop.sh (make) or rebuild-loop-ninja.sh
(ninja), as shipped; "plain" is the loop without the remedy for an edit
saved during the build (the wait armed while the build runs, nothing more).
Edits go round sed -i, cp and git checkout. Needs cc, make, ninja and git;
every process it starts is ended by it.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PLAIN = """(
  trap 'kill $! 2>/dev/null; exit 130' INT TERM
  while :; do
    tolvane -d src -s &
    {tool}
    wait $! || break
  done
)
"""

MAKEFILE = """build/app: build/main.o
\tcc build/main.o -o build/app
build/main.o: src/main.c
\tmkdir -p build && cc -O2 -c src/main.c -o build/main.o
"""

NINJA = """rule cc
  command = cc -O2 -MD -MF $out.d -c $in -o $out
  depfile = $out.d
  deps = gcc
rule link
  command = cc $in -o $out
build build/main.o: cc src/main.c
build build/app: link build/main.o
default build/app
"""

# About a second of compiling on one CPU: the window the second edit of a
# trial falls in.
FUNCTIONS = 300


def source(version):
    body = "\n".join(
        f"int f{i}(int x) {{ int s = 0; for (int j = 0; j < x; ++j) "
        f"s += (j * {i}) ^ (s >> 3); return s; }}" for i in range(FUNCTIONS))
    return (f'#include <stdio.h>\nstatic const char *version = "{version}";'
            f"\n{body}\nint main(void) {{ puts(version); return 0; }}\n")


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_project(top, tool, versions):
    """A C project under git, with a tag for each version the trials
    check out, and each version's source beside it for cp."""
    os.makedirs(os.path.join(top, "src"))
    os.makedirs(os.path.join(top, "versions"))
    with open(os.path.join(top, "Makefile" if tool == "make"
                           else "build.ninja"), "w") as f:
        f.write(MAKEFILE if tool == "make" else NINJA)
    run("git", "init", "-q", cwd=top)
    for version in versions + ["v0"]:
        text = source(version)
        with open(os.path.join(top, "versions", f"{version}.c"), "w") as f:
            f.write(text)
        with open(os.path.join(top, "src", "main.c"), "w") as f:
            f.write(text)
        run("git", "add", "src/main.c", cwd=top)
        run("git", "-c", "user.name=bench", "-c", "user.email=bench@invalid",
            "commit", "-q", "-m", version, cwd=top)
        run("git", "tag", version, cwd=top)


def edit(top, how, version):
    main = os.path.join(top, "src", "main.c")
    if how == "sed":
        subprocess.run(["sed", "-i", f's/version = "[a-z0-9]*"/version = '
                        f'"{version}"/', main], check=True)
    elif how == "cp":
        subprocess.run(["cp", os.path.join(top, "versions", f"{version}.c"),
                        main], check=True)
    else:
        run("git", "checkout", "-q", version, "--", "src/main.c", cwd=top)


def session(sid):
    """(pid, name) of each live process of session sid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append((int(entry), text[text.index("(") + 1:
                                            text.rindex(")")]))
    return found


def watches(pid, inode):
    """Whether process pid has an inotify watch on inode (or a fanotify
    mark: as root the subtree is marked)."""
    try:
        names = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return False
    for name in names:
        try:
            with open(f"/proc/{pid}/fdinfo/{name}") as f:
                for line in f:
                    if line.startswith("fanotify "):
                        return True
                    if line.startswith("inotify wd:") and \
                            f" ino:{inode:x} " in line:
                        return True
        except OSError:
            pass
    return False


BUILDERS = {"make", "ninja", "cc", "cc1", "as", "ld", "collect2"}


def idle(loop, src_inode):
    """The loop waits: its tolvane watches src, and no build runs."""
    members = session(loop.pid)
    waiting = [pid for pid, name in members if name == "tolvane"]
    building = [name for pid, name in members
                if name in BUILDERS and pid != loop.pid]
    return bool(waiting) and not building and \
        all(watches(pid, src_inode) for pid in waiting)


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.005)


def settle(loop, src_inode):
    """Returns once the loop has been idle for a while: a second build that
    follows the first begins within milliseconds of it."""
    while True:
        wait_for(lambda: idle(loop, src_inode), 120, "the loop to be idle")
        time.sleep(0.5)
        if idle(loop, src_inode):
            return


def trial(top, loop, src_inode, how, number):
    first, second = f"a{number}", f"b{number}"
    edit(top, how, first)
    wait_for(lambda: any(name == "cc1" for _, name in session(loop.pid)),
             30, "the compiler")
    time.sleep(random.uniform(0.05, 0.4))
    edit(top, how, second)
    during = any(name == "cc1" for _, name in session(loop.pid))
    settle(loop, src_inode)
    built = subprocess.run([os.path.join(top, "build", "app")],
                           capture_output=True, text=True).stdout.strip()
    return built == second, during, built


def one_loop(args, work, tool, kind):
    top = os.path.join(work, f"{tool}-{kind}")
    versions = [f"{p}{n}" for n in range(args.trials) for p in "ab"]
    make_project(top, tool, versions)
    if kind == "new":
        name = "rebuild-loop.sh" if tool == "make" else \
            "rebuild-loop-ninja.sh"
        script = os.path.join(HERE, "examples", name)
    else:
        script = os.path.join(work, f"plain-{tool}.sh")
        with open(script, "w") as f:
            f.write(PLAIN.format(tool=tool))
    env = dict(os.environ, PATH=f"{args.bin}{os.pathsep}{os.environ['PATH']}")
    loop = subprocess.Popen(["sh", script], cwd=top, env=env,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL,
                            start_new_session=True)
    stale = hits = 0
    try:
        src_inode = os.stat(os.path.join(top, "src")).st_ino
        settle(loop, src_inode)
        hows = ("sed", "cp", "git")
        for number in range(args.trials):
            how = hows[number % len(hows)]
            fresh, during, built = trial(top, loop, src_inode, how, number)
            stale += not fresh
            hits += during
            print(f"  {tool} {kind} trial {number + 1} ({how}): built "
                  f"{built}{'' if fresh else ', STALE'}"
                  f"{', saved during the compile' if during else ''}",
                  flush=True)
    finally:
        try:
            os.killpg(loop.pid, signal.SIGTERM)
            loop.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        for pid, _ in session(loop.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if loop.poll() is None:
            loop.kill()
            loop.wait()
    return stale, hits


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=12)
    parser.add_argument("--program", default=os.path.join(
        HERE, "build", "native", "tolvane"))
    parser.add_argument("--loops", default="new,plain")
    parser.add_argument("--tools", default="make,ninja")
    args = parser.parse_args()
    for tool in ("cc", "make", "ninja", "git"):
        if not shutil.which(tool):
            sys.exit(f"stale_builds.py: needs {tool}")
    work = tempfile.mkdtemp()
    try:
        args.bin = os.path.join(work, "bin")
        os.mkdir(args.bin)
        os.symlink(os.path.realpath(args.program),
                   os.path.join(args.bin, "tolvane"))
        print(f"# {os.uname().sysname} {os.uname().release}, "
              f"{os.cpu_count()} cores; {args.trials} trials a loop, "
              f"edits by sed -i, cp and git checkout in turn")
        results = []
        for tool in args.tools.split(","):
            for kind in args.loops.split(","):
                results.append((tool, kind, *one_loop(args, work, tool,
                                                      kind)))
        for tool, kind, stale, hits in results:
            print(f"{tool:5} {kind:5} stale {stale} of {args.trials} "
                  f"(second edit saved during the compile in {hits})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
