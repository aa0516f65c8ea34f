"""The shell examples of README.md and doc/tolvane.1, and the .bat files of
doc/README-windows.txt, taken from the documents themselves. Each is
named:

  README.md:    <!-- example: NAME -->     before a ```sh block
  doc/tolvane.1: .\\" example: NAME          before an .EX block
  README-windows.txt: rem NAME.bat: ...    after an indented @echo off

  python3 tests/blackbox/documents.py FILE NAME   prints that example

No module of the package is imported here, so that scripts can run it.
"""

import os
import re
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
README = os.path.join(SOURCE, "README.md")
MAN_PAGE = os.path.join(SOURCE, "doc", "tolvane.1")

README_MARK = re.compile(r"<!-- example: ([a-z0-9-]+) -->")
MAN_MARK = re.compile(r'\.\\" example: ([a-z0-9-]+)')

# The escapes an example in the man page may use, and what they print.
MAN_ESCAPES = (("\\-", "-"), ("\\(ti", "~"), ("\\(aq", "'"),
               ("\\(dq", '"'), ("\\e", "\\"), ("\\&", ""))


class DocumentError(Exception):
    pass


class Block:
    def __init__(self, doc, name, text, line):
        self.doc = doc  # "readme" or "man"
        self.name = name  # None when no line names it
        self.text = text
        self.line = line  # where the block begins, counted from 1

    def where(self):
        path = {"readme": "README.md", "man": "doc/tolvane.1",
                "windows": "doc/README-windows.txt"}[self.doc]
        return f"{path}:{self.line}"


def readme_blocks(text):
    """Every ```sh block of the README."""
    lines = text.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        mark = README_MARK.fullmatch(lines[i].strip())
        if mark and (i + 1 == len(lines) or lines[i + 1].strip() != "```sh"):
            raise DocumentError(f"README.md:{i + 1}: {mark.group(1)} names "
                                "no ```sh block")
        if lines[i].strip() == "```sh":
            name = README_MARK.fullmatch(lines[i - 1].strip()) if i else None
            end = i + 1
            while end < len(lines) and lines[end].strip() != "```":
                end += 1
            if end == len(lines):
                raise DocumentError(f"README.md:{i + 1}: block not closed")
            blocks.append(Block("readme", name and name.group(1),
                                "\n".join(lines[i + 1:end]) + "\n", i + 2))
            i = end
        i += 1
    return blocks


def unescape(line, where):
    out = ""
    k = 0
    while k < len(line):
        if line[k] != "\\":
            out += line[k]
            k += 1
            continue
        for escape, plain in MAN_ESCAPES:
            if line.startswith(escape, k):
                out += plain
                k += len(escape)
                break
        else:
            raise DocumentError(f"{where}: escape {line[k:k + 3]!r} that "
                                "the examples' reader does not know")
    return out


def man_blocks(text):
    """Every .EX block of the man page, as it prints."""
    lines = text.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        mark = MAN_MARK.fullmatch(lines[i].strip())
        if mark and (i + 1 == len(lines) or lines[i + 1] != ".EX"):
            raise DocumentError(f"doc/tolvane.1:{i + 1}: {mark.group(1)} "
                                "names no .EX block")
        if lines[i] == ".EX":
            name = MAN_MARK.fullmatch(lines[i - 1].strip()) if i else None
            body = []
            end = i + 1
            while end < len(lines) and lines[end] != ".EE":
                where = f"doc/tolvane.1:{end + 1}"
                if lines[end][:1] in (".", "'"):
                    raise DocumentError(f"{where}: a request inside .EX")
                body.append(unescape(lines[end], where))
                end += 1
            if end == len(lines):
                raise DocumentError(f"doc/tolvane.1:{i + 1}: .EX not ended")
            blocks.append(Block("man", name and name.group(1),
                                "\n".join(body) + "\n", i + 2))
            i = end
        i += 1
    return blocks


WINDOWS_README = os.path.join(SOURCE, "doc", "README-windows.txt")
WINDOWS_MARK = re.compile(r"rem ([a-z0-9-]+)\.bat: .*")


def windows_blocks(text):
    """The .bat files of the Windows README: indented blocks that begin
    with @echo off, each named on its next line by "rem NAME.bat: ..."."""
    lines = text.split("\n")
    blocks = []
    for i, line in enumerate(lines):
        if line != "    @echo off":
            continue
        end = i
        while end < len(lines) and lines[end].startswith("    "):
            end += 1
        mark = WINDOWS_MARK.fullmatch(lines[i + 1][4:]) \
            if i + 1 < end else None
        blocks.append(Block("windows", mark and mark.group(1),
                            "".join(l[4:] + "\r\n" for l in lines[i:end]),
                            i + 1))
    return blocks


def all_blocks():
    with open(README, encoding="utf-8") as f:
        blocks = readme_blocks(f.read())
    with open(MAN_PAGE, encoding="utf-8") as f:
        blocks += man_blocks(f.read())
    with open(WINDOWS_README, encoding="utf-8") as f:
        return blocks + windows_blocks(f.read())


def main(argv):
    if len(argv) != 3:
        print("usage: documents.py FILE NAME", file=sys.stderr)
        return 2
    path, name = argv[1:]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    parse = man_blocks if path.endswith(".1") else readme_blocks
    found = [b for b in parse(text) if b.name == name]
    if len(found) != 1:
        print(f"documents.py: {len(found)} examples named {name} in {path}",
              file=sys.stderr)
        return 1
    sys.stdout.write(found[0].text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
