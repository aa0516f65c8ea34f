"""The Windows program under Wine: the kernel call it makes and every
name in the code page."""

import os
import subprocess

from .harness import (Skip, case, check, expect_failure, expect_watching_only,
                      labelled, write)


@case(native=False)
def wine_call(ctx):
    # Wine's file channel traces each FindFirstChangeNotification call with
    # its path, subtree flag and filter: what the program asks the kernel.
    os.mkdir(ctx.path("sub"))
    for args, shown, subtree in ((["-d", "sub"], 'L"sub"', "0"),
                                 (["-d", "sub", "-s"], 'L"sub"', "1"),
                                 (["-s", "-d", "caf\u00e9"],
                                  'L"caf\\00e9"', "1")):
        status, out, err = ctx.run(*args, "-t", "0",
                                   env={"WINEDEBUG": "trace+file"})
        calls = [line.split(":", 3)[3].split()[1:]
                 for line in err.decode("utf-8", "replace").splitlines()
                 if "trace:file:FindFirstChangeNotification" in line]
        check(calls == [[shown, subtree, "1f"]],
              f"{args}: kernel calls {calls}, expected "
              f"{[[shown, subtree, '1f']]}")


def expect_watched(ctx, directory, label):
    """tolvane -d directory is armed on it, and a file made there ends the
    wait."""
    proc = ctx.start("-d", directory)
    with labelled(label):
        ctx.wait_armed(proc, ctx.path(directory))
        write(ctx.path(directory, "new"))
        ctx.expect_exit(proc)


NAMES = ("caf\u00e9", "\u041f\u0440\u0438\u0432\u0435\u0442",
         "\u65e5\u672c\u8a9e", "\U0001F600", "\u00e9t\u00e9 \U0001F31E")


@case()
def every_name_watched(ctx):
    # Accented Latin, Cyrillic, CJK and emoji: each is watched, and each
    # that is missing is named byte for byte in the failure line.
    for name in NAMES:
        os.mkdir(ctx.path(name))
        expect_watched(ctx, name, repr(name))
        expect_failure(ctx, ["-d", name + "-missing"],
                       f"Failed to monitor '{name}-missing'".encode())
    # Started inside such a directory, without -d.
    proc = ctx.start(cwd=ctx.path(NAMES[1]))
    ctx.wait_armed(proc, ctx.path(NAMES[1]))
    write(ctx.path(NAMES[1], "new2"))
    ctx.expect_exit(proc)


def path_of_units(char, units):
    """A relative path of exactly units UTF-16 units, mostly of char, in
    components a Linux file system takes (at most 255 bytes)."""
    width = 2 if ord(char) > 0xFFFF else 1
    per = 240 // len(char.encode())
    parts, used = [], 0
    while units - used > 200 and units - used - (per * width + 1) >= 1:
        parts.append(char * per)
        used += per * width + 1
    parts.append("a" * (units - used))
    return "/".join(parts)


@case(native=False)
def longest_path_in_utf16_units(ctx):
    # Windows counts MAX_PATH in UTF-16 units, whatever the UTF-8 length: a
    # path of 259 is watched, one of 260 refused. Wine itself would take
    # longer ones.
    for char in ("a", "\u65e5", "\U0001F600"):
        longest = path_of_units(char, 259)
        os.makedirs(ctx.path(longest))
        expect_watched(ctx, longest, f"259 units of {char!r}")
        over = path_of_units(char, 260)
        os.makedirs(ctx.path(over))
        expect_failure(ctx, ["-d", over],
                       f"Failed to monitor '{over}'".encode())


@case(native=False)
def no_best_fit_in_cyrillic_locale(ctx):
    # In a Cyrillic code page "caf\u00e9" would best-fit to "cafe". The
    # locale is built into the case's own directory, not installed.
    locales = ctx.path("locales")
    os.mkdir(locales)
    made = subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8",
                           os.path.join(locales, "ru_RU.UTF-8")],
                          capture_output=True, timeout=60)
    if made.returncode not in (0, 1) or not os.path.isdir(
            os.path.join(locales, "ru_RU.UTF-8")):
        raise Skip("localedef cannot make ru_RU.UTF-8: "
                   f"{made.stderr.decode(errors='replace').strip()}")
    os.mkdir(ctx.path("cafe"))
    os.mkdir(ctx.path("caf\u00e9"))
    russian = {"LOCPATH": locales, "LC_ALL": "ru_RU.UTF-8"}
    proc = ctx.start("-d", "caf\u00e9", env=russian)
    expect_watching_only(ctx, proc, ctx.path("caf\u00e9"), ctx.path("cafe"))
