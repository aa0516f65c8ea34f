"""The runner: lists the cases, or runs one and prints PASS, FAIL or SKIP
with its name (SKIP ends with status 77, which CTest counts as skipped)."""

import argparse
import os
import sys
import tempfile

# Run as "python3 tests/blackbox": the package is found beside this folder.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from blackbox.harness import (CASES, HELPERS, SKIP_STATUS,  # noqa: E402
                              Context, Failure, Skip, remove_tree)
__import__("blackbox")  # registers every case


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--wine", metavar="WINE",
                        help="run the program under this wine")
    parser.add_argument("--refuse", metavar="HELPER",
                        help="runs a command with system calls refused")
    parser.add_argument("--road", choices=("walk", "marks"),
                        help="as root, the subtree is walked rather than "
                        "marked (walk: fanotify_init refused), or held by "
                        "the marks alone, with no walk beside them to "
                        "relieve them (marks: eventfd2 refused); with "
                        "--list, the cases of the subtree")
    parser.add_argument("--change-after-clock", metavar="LIBRARY",
                        help="a library, preloaded, that makes a change "
                        "right after the program reads the real-time clock")
    for name, what in HELPERS.items():
        parser.add_argument(f"--{name}", metavar="HELPER", help=what)
    parser.add_argument("--sanitizer", metavar="NAME",
                        help="the program is built with this sanitizer")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    options = parser.parse_args()

    if options.list:
        for name, (_, native, wine, subtree) in CASES.items():
            if options.road and not subtree:
                continue
            if (native and not options.wine) or (wine and options.wine):
                print(name)
        return 0

    function = CASES[options.case][0]
    root = tempfile.mkdtemp(prefix="tolvane-test-")
    ctx = Context(os.path.abspath(options.program), options.wine,
                  os.path.join(root, "w"))
    ctx.sanitizer = options.sanitizer
    ctx.refuse = options.refuse and os.path.abspath(options.refuse)
    # unshare(2) refused, as container runtimes' seccomp profiles do.
    ctx.no_unshare = ctx.refuse and (ctx.refuse, "unshare")
    if options.road == "walk":
        ctx.force_walk()
    elif options.road == "marks":
        ctx.hold_marks()
    ctx.change_after_clock = options.change_after_clock and \
        os.path.abspath(options.change_after_clock)
    ctx.helpers = {name: os.path.abspath(path) for name in HELPERS
                   if (path := getattr(options, name.replace("-", "_")))}
    os.mkdir(ctx.root)
    try:
        function(ctx)
    except Failure as e:
        print(f"FAIL {options.case}: {e}")
        return 1
    except Skip as e:
        print(f"SKIP {options.case}: {e}")
        return SKIP_STATUS
    finally:
        ctx.finish()
        for directory in [root] + ctx.removed:
            remove_tree(directory)
    print(f"PASS {options.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
