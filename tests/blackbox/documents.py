"""The shell examples of README.md and doc/tolvane.1, and the .bat and .ps1
files of doc/README-windows.txt, taken from the documents themselves. Each
is named:

  README.md:    <!-- example: NAME -->     before a ```sh block
  doc/tolvane.1: .\\" example: NAME          before an .EX block
  README-windows.txt: rem NAME.bat: ...    after an indented @echo off
                      # NAME.ps1: ...      an indented block's first line

The files of examples/ are the blocks shipped as files: NAME.sh is the
README's block NAME below an opening comment of the file's own (its #!
line and the comment lines after it: the README's text around the block
tells the same), NAME.bat and NAME.ps1 the Windows README's.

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
    def __init__(self, doc, name, text, line, file=None):
        self.doc = doc  # "readme", "man" or "windows"
        self.name = name  # None when no line names it
        self.text = text
        self.line = line  # where the block begins, counted from 1
        self.file = file  # the name of its twin in examples/, if it has one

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
POWERSHELL_MARK = re.compile(r"# ([a-z0-9-]+)\.ps1: .*")
EXAMPLES = os.path.join(SOURCE, "examples")


def windows_blocks(text):
    """The .bat files of the Windows README: indented blocks that begin
    with @echo off, each named on its next line by "rem NAME.bat: ...";
    and its .ps1 files, indented blocks whose first line is
    "# NAME.ps1: ...", named NAME-ps1. Their text has CRLF line ends."""
    lines = text.split("\n")
    blocks = []
    for i, line in enumerate(lines):
        powershell = POWERSHELL_MARK.fullmatch(line[4:]) \
            if line.startswith("    # ") else None
        if line != "    @echo off" and not powershell:
            continue
        end = i
        while end < len(lines) and lines[end].startswith("    "):
            end += 1
        mark = powershell or (WINDOWS_MARK.fullmatch(lines[i + 1][4:])
                              if i + 1 < end else None)
        name = mark and mark.group(1) + ("-ps1" if powershell else "")
        file = mark and mark.group(1) + (".ps1" if powershell else ".bat")
        blocks.append(Block("windows", name,
                            "".join(l[4:] + "\r\n" for l in lines[i:end]),
                            i + 1, file))
    return blocks


def without_opening_comment(text):
    """A shell file's text below its #! line and the comment lines after
    it, as its block in the README shows it."""
    lines = text.split("\n")
    start = 0
    while start < len(lines) and lines[start].startswith("#"):
        start += 1
    return "\n".join(lines[start:])


def example_files():
    """{file name: text} of examples/, the text with LF line ends."""
    files = {}
    for name in sorted(os.listdir(EXAMPLES)):
        with open(os.path.join(EXAMPLES, name), encoding="utf-8",
                  newline="") as f:
            files[name] = f.read()
    return files


def all_blocks():
    with open(README, encoding="utf-8") as f:
        blocks = readme_blocks(f.read())
    for block in blocks:
        if block.name and os.path.exists(
                os.path.join(EXAMPLES, f"{block.name}.sh")):
            block.file = f"{block.name}.sh"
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
