#!/bin/sh
# Waits up to 10 seconds for out/result.json to appear; the status is 1 if
# it has not. Until its directory is there, waits on the nearest directory
# above it that is.
file=out/result.json seconds=10
deadline=$(( $(date +%s%3N) + seconds * 1000 ))
until [ -e "$file" ]; do
  left=$(( deadline - $(date +%s%3N) ))
  [ $left -gt 0 ] || break
  [ $left -lt 1000 ] || left=1000   # at most a second each, as in download.sh
  dir=$(dirname "$file")
  until [ -d "$dir" ]; do dir=$(dirname "$dir"); done
  tolvane -d "$dir" -t $left || break
done
[ -e "$file" ]
