#!/bin/sh
# Waits up to a minute for a download to land in incoming/: until the
# sender's marker, report.csv.done, is there. The status is 1 if it has
# not come, or incoming/ is gone.
deadline=$(( $(date +%s%3N) + 60000 ))     # a minute from now, in ms
until [ -e incoming/report.csv.done ]; do
  left=$(( deadline - $(date +%s%3N) ))
  [ $left -gt 0 ] || break
  [ $left -lt 1000 ] || left=1000           # at most a second each
  tolvane -d incoming -t $left || break     # status 1: incoming is gone
done
[ -e incoming/report.csv.done ]
