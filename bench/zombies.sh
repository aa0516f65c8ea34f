#!/bin/sh
# Zombies left behind by RUNS runs of tolvane -s -t 0 on TREE, under
# different kinds of PID 1: the machine's own (the zombies of tolvane's
# closing child are counted), and, as root, a pid namespace of its own
# whose PID 1 is dash, a Python that ignores SIGCHLD, and a Python that
# catches SIGCHLD and never waits; and one whose /proc is the namespace's
# above it (unshare -pf without --mount-proc, inside a namespace whose
# PID 1 catches SIGCHLD), with a Python PID 1 that never reaps.
#   bench/zombies.sh PROGRAM TREE [RUNS]
set -eu
program=$1
tree=$2
runs=${3:-100}
closers() { ps -eo stat=,comm= | awk '$1 ~ /^Z/ && $2 == "tolvane-close"' |
  wc -l; }
before=$(closers)
i=0
while [ "$i" -lt "$runs" ]; do
  "$program" -s -t 0 -d "$tree"
  i=$((i + 1))
done
echo "this machine's PID 1 ($(cat /proc/1/comm)): $(($(closers) - before))" \
  "zombies"
count='sum(1 for p in os.listdir("/proc") if p.isdigit() and
  open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[0] == "Z")'
unshare -pf --mount-proc sh -c "
  i=0; while [ \$i -lt $runs ]; do '$program' -s -t 0 -d '$tree'; i=\$((i+1)); done
  sleep 1; echo \"dash as PID 1: \$(ps -eo stat= | grep -c '^Z') zombies\""
for disposition in ignores catches; do
  unshare -pf --mount-proc python3 -c "
import os, signal, subprocess, time
signal.signal(signal.SIGCHLD, signal.SIG_IGN if '$disposition' == 'ignores'
              else lambda *a: None)
for _ in range($runs):
    subprocess.run(['$program', '-s', '-t', '0', '-d', '$tree'])
time.sleep(1)
print('Python as PID 1 that $disposition SIGCHLD:', $count, 'zombies')"
done
inner=$(mktemp)
trap 'rm -f "$inner"' EXIT
cat > "$inner" <<EOF
import os, subprocess, time
for _ in range($runs):
    subprocess.run(['$program', '-s', '-t', '0', '-d', '$tree'])
time.sleep(1)
me = os.readlink('/proc/self')  # as the namespace above numbers it
with open(f'/proc/{me}/task/{me}/children') as f:
    children = f.read().split()
zombies = 0
for child in children:
    with open(f'/proc/{child}/stat') as f:
        zombies += f.read().rsplit(')', 1)[1].split()[0] == 'Z'
print('Python as PID 1 that never reaps, under /proc of the namespace above:',
      zombies, 'zombies')
EOF
unshare -pf --mount-proc python3 -c "
import signal, subprocess
signal.signal(signal.SIGCHLD, lambda *a: None)
subprocess.run(['unshare', '-pf', 'python3', '$inner'])"
