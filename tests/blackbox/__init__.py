"""Black-box tests: run the built tolvane on real temporary directories.

  python3 tests/blackbox --program PATH [--wine WINE] CASE   run one case
  python3 tests/blackbox --list [--wine WINE]                list the cases

Every case arms the watch first and changes the tree only once the watch is
seen armed: the kernel lists a process's inotify watches in
/proc/PID/fdinfo, and under Wine those of wineserver, which holds the
watches of every Windows process (only the server of this suite's own
prefix is read). Every process a case starts is ended by the case, within a
deadline.

One module for each theme; importing the package registers every case.
"""

from . import (changes, command_line, examples, limits,  # noqa: F401
               marks, remote, subtree, teardown, windows)
from .harness import CASES, Context, Failure, Skip  # noqa: F401
from .remote import Sshfs, next_second  # noqa: F401
