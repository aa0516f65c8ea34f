#!/bin/sh
# Builds with make, and again each time something below src/ changes, an
# edit saved while make runs included. Run it at the project's root, with
# make writing outside src/; Ctrl-C ends it. The parentheses keep the trap
# in a subshell, so that it may also be pasted at a prompt.
(
  trap 'kill $build $watch 2>/dev/null; exit 130' INT TERM  # end both
  set --                 # make -W FILE for each source saved while make ran
  while :; do
    start=$(date +%s.%N)
    tolvane -d src -s & watch=$!   # armed while make runs
    make "$@" & build=$!   # in the background: Ctrl-C comes to the trap
    wait $build; build=
    wait $watch || break   # status 1: src cannot be watched, so stop
    # What make wrote may be newer than a source saved meanwhile: -W has
    # the next make take that source as new, without touching it.
    set --
    for file in $(find src -type f -newermt "@$start"); do
      set -- "$@" -W "$file"
    done
  done
)
