"""The command line and the output: the usage text, the failure line,
options, paths and which directory is watched."""

import os
import subprocess

from .harness import (EXIT_DEADLINE, Failure, USAGE, case, check,
                      expect_failure, expect_watching_only, write)


@case()
def help_text(ctx):
    for args in (["--help"], ["-d", "nope", "-s", "-t", "5", "--help"],
                 ["--help", "-d"]):
        status, out, err = ctx.run(*args)
        check(status == 0, f"{args}: status {status}")
        check(out == ctx.newline.join(USAGE) + ctx.newline,
              f"{args}: usage text {out!r}")
        check(err == b"", f"{args}: error output {err!r}")


@case(wine=False)
def output_into_closed_pipe(ctx):
    # A reader that is gone makes the write fail, which changes nothing.
    for args, status, stream in ((["--help"], 0, "stdout"),
                                 (["-d", "nope"], 1, "stderr")):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            proc = ctx.start(*args, **{stream: writer})
        finally:
            os.close(writer)
        try:
            proc.wait(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"{args}: tolvane did not end")
        check(proc.returncode == status,
              f"{args} into a closed pipe: status {proc.returncode}")


@case()
def failure_line(ctx):
    write(ctx.path("plainfile"))
    # A path is shown as given, relative or not, and never read as a format.
    for args, shown in ((["-d", "nope"], b"nope"),
                        (["-d", "nope/../nope2", "-s"], b"nope/../nope2"),
                        (["-d", "%s%n%x"], b"%s%n%x"),
                        (["-d", "plainfile"], b"plainfile"),
                        (["-d", "--help"], b"--help"),
                        (["-d", "nope", "-t", "0"], b"nope")):
        expect_failure(ctx, args, b"Failed to monitor '" + shown + b"'")


@case()
def missing_value(ctx):
    for args, option in ((["-d"], b"-d"), (["-t"], b"-t"),
                         (["-s", "-d", ctx.root, "-t"], b"-t")):
        expect_failure(ctx, args, b"Missing value for '" + option + b"'")


@case()
def overlong_path_refused(ctx):
    # Longer than the path buffer: MAX_PATH on Windows, PATH_MAX on Linux.
    value = "a" * 300 if ctx.wine else "a/" * 2100
    expect_failure(ctx, ["-d", value],
                   b"Failed to monitor '" + value.encode() + b"'")


@case(wine=False)
def long_path_watched_native(ctx):
    deep = ctx.root
    while len(deep) < 300:
        deep = os.path.join(deep, "d" * 40)
    os.makedirs(deep)
    proc = ctx.start("-d", deep)
    ctx.wait_armed(proc, deep)
    write(os.path.join(deep, "new"))
    ctx.expect_exit(proc)


@case(wine=False)
def deleted_current_directory(ctx):
    gone = ctx.path("gone")
    os.mkdir(gone)

    # The child enters the directory, which is removed before tolvane runs.
    def enter_and_remove():
        os.chdir(gone)
        os.rmdir(gone)

    expect_failure(ctx, [], b"Failed to monitor '.'", setup=enter_and_remove)


@case(wine=False)
def current_directory_too_long(ctx):
    # Made and entered one name at a time, as no whole path this long can be
    # handed to the kernel.
    def enter_deep_directory():
        for _ in range(25):  # over 5,000 characters
            os.mkdir("c" * 200)
            os.chdir("c" * 200)

    expect_failure(ctx, [], b"Failed to monitor '.'",
                   setup=enter_deep_directory)


def path_of_length(base, length):
    """A path below base of exactly length characters."""
    path = base
    while len(path) < length:
        room = length - len(path)
        path = os.path.join(path, "c" * (200 if room > 203 else room - 1))
    return path


@case(wine=False)
def current_directory_at_longest_length(ctx):
    # The buffer holds PATH_MAX bytes with the zero: a current directory of
    # 4095 characters is watched, one of 4096 is refused.
    longest = path_of_length(ctx.root, 4095)
    os.makedirs(longest)
    proc = ctx.start(cwd=longest)
    ctx.wait_armed(proc, longest)
    directory = os.open(longest, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.close(os.open("new", os.O_CREAT | os.O_WRONLY, dir_fd=directory))
    finally:
        os.close(directory)
    ctx.expect_exit(proc)

    parent, name = os.path.split(path_of_length(ctx.path("x"), 4096))
    os.makedirs(parent)

    def enter_one_too_long():
        os.chdir(parent)
        os.mkdir(name)
        os.chdir(name)

    expect_failure(ctx, [], b"Failed to monitor '.'",
                   setup=enter_one_too_long)


@case()
def default_is_current_directory(ctx):
    # A bare word is ignored, and so is an empty -d: the current directory is
    # watched in each case.
    os.mkdir(ctx.path("other"))
    for n, args in enumerate(([], ["other"], ["-d", ""],
                              ["-d", "other", "-d", ""])):
        proc = ctx.start(*args)
        ctx.wait_armed(proc)
        write(ctx.path(f"new{n}"))
        ctx.expect_exit(proc)


@case()
def later_path_wins(ctx):
    os.mkdir(ctx.path("first"))
    os.mkdir(ctx.path("second"))
    proc = ctx.start("-d", "first", "-d", "second")
    expect_watching_only(ctx, proc, ctx.path("second"), ctx.path("first"))


@case(subtree=True)
def top_directory_through_symlink(ctx):
    os.mkdir(ctx.path("real"))
    os.symlink("real", ctx.path("link"))
    for n, args in enumerate((["-d", "link"], ["-d", "link", "-s"])):
        proc = ctx.start(*args)
        ctx.wait_armed(proc, ctx.path("real"))
        write(ctx.path("real", f"new{n}"))
        ctx.expect_exit(proc)
