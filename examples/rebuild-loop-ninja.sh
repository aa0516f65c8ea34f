#!/bin/sh
# Builds with ninja, and again each time something below src/ changes, an
# edit saved while ninja runs included. Run it where build.ninja is, with
# ninja writing outside src/; Ctrl-C ends it. The parentheses keep the trap
# in a subshell, so that it may also be pasted at a prompt.
(
  trap 'kill $build $watch 2>/dev/null; exit 130' INT TERM  # end both
  while :; do
    start=$(date +%s.%N)
    tolvane -d src -s & watch=$!   # armed while ninja runs
    ninja & build=$!       # in the background: Ctrl-C comes to the trap
    wait $build; build=
    wait $watch || break   # status 1: src cannot be watched, so stop
    # What ninja wrote may be newer than a source saved meanwhile: then
    # date its outputs back to the build's start, older than that source.
    if [ -n "$(find src -type f -newermt "@$start")" ]; then
      ninja -t targets all | sed 's/: [^ ]*$//' |
        while IFS= read -r output; do touch -c -d "@$start" "$output"; done
    fi
  done
)
