"""Black-box tests: run the built tolvane on real temporary directories.

  python3 tests/blackbox --program PATH [--wine WINE] CASE   run one case
  python3 tests/blackbox --list [--wine WINE]                list the cases

Every case arms the watch first and changes the tree only once the watch is
seen armed: the kernel lists a process's inotify watches in
/proc/PID/fdinfo, and under Wine those of wineserver, which holds the
watches of every Windows process (only the server of this suite's own
prefix is read). Every process a case starts is ended by the case, within a
deadline.

One module for each theme; importing the package registers every case, in
the order of the imports below, which is the order they are listed in.
The theme modules import none of each other: what they share is in the
harness, in kernel (what the kernel shows of a process) and in documents
(the documents' examples, which examples runs). The helper programs are in
tests/helpers/: the compiled ones given by path (--refuse and the like),
the scripts run from there.
"""

from . import (changes, command_line, examples, subtree, limits, marks,
               remote, teardown, windows)
from .harness import CASES, Context, Failure, Skip

__all__ = ["CASES", "Context", "Failure", "Skip", "changes", "command_line",
           "examples", "limits", "marks", "remote", "subtree", "teardown",
           "windows"]
