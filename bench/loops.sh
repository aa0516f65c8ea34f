#!/bin/bash
# Runs the README's shell loops as written (taken from the README itself by
# tests/blackbox/documents.py), on a small C project, a git working tree,
# editors, a pytest run and a download, and prints what each did.
#
#   bench/loops.sh [build/native/tolvane]
#
# Needs make, gcc, git, vim, nano and tmux; pytest (Debian's python3-pytest)
# for its case. Each process it starts is ended by it.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$here/build/native/tolvane}")
work=$(mktemp -d)
bin="$work/bin"
mkdir "$bin"
ln -s "$program" "$bin/tolvane"
export PATH="$bin:$PATH"
example() { # name: the README's example of that name, as a script
  python3 "$here/tests/blackbox/documents.py" "$here/README.md" "$1" \
    >"$work/$1.sh" || exit 1
  echo "$work/$1.sh"
}
rebuild=$(example rebuild-loop)
download=$(example download)
cleanup() {
  tmux -L tolvane-loops kill-server 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Whether process $1 holds an inotify watch on directory $2, or a fanotify
# mark on it or on its file system (as root, with -s).
watching() {
  local ino sdev
  ino=$(printf '%x' "$(stat -c %i "$2")")
  sdev=$(printf '%x' $(( $(stat -c %Hd "$2") << 20 | $(stat -c %Ld "$2") )))
  cat /proc/"$1"/fdinfo/* 2>/dev/null |
    grep -Eq "^inotify wd:.* ino:$ino |^fanotify ino:$ino |^fanotify sdev:$sdev mflags"
}
# The tolvane processes started below this shell, newest first.
newest_tolvane() { pgrep -n -x tolvane; }
wait_armed() { # directory
  local pid i
  for i in $(seq 1000); do
    pid=$(newest_tolvane) && watching "$pid" "$1" && return 0
    sleep 0.01
  done
  return 1
}

project() { # dir: a C project, outputs in build/, whose build goes on
  # for a second after compiling (as linking or tests do)
  mkdir -p "$1/src" "$1/build"
  printf 'int main(void) { return 0; }\n' >"$1/src/main.c"
  cat >"$1/Makefile" <<'EOF'
all: count build/app
count:
	@echo make >>makes.log
.PHONY: count
build/app: src/main.c
	@cc -o build/app src/main.c
	@sleep 1
	@echo build >>builds.log
EOF
}

echo "# the README's loops, run as written; tolvane: $program"

# 1. The naive loop loses an edit saved while make runs.
p="$work/naive"
project "$p"
(cd "$p" && while true; do make -s; tolvane -d src -s; done) \
  >/dev/null 2>&1 &
loop=$!
sleep 0.5                                # make has compiled
echo 'int x;' >>"$p/src/main.c"          # saved while make runs
sleep 3
naive_builds=$(wc -l <"$p/builds.log")
newest=$([ "$p/build/app" -nt "$p/src/main.c" ] && echo yes || echo no)
kill $loop; pkill -P $loop; wait $loop 2>/dev/null
echo "naive loop: $naive_builds build(s); the edit saved during make built: $newest"

# 2. The loop the README shows: armed before make runs.
p="$work/good"
project "$p"
(cd "$p" && exec setsid sh "$rebuild") >/dev/null 2>&1 &
loop=$!
wait_armed "$p/src"
sleep 0.5                                # make has compiled
echo 'int x;' >>"$p/src/main.c"
sleep 3
after_edit=$(wc -l <"$p/builds.log")
newest=$([ "$p/build/app" -nt "$p/src/main.c" ] && echo yes || echo no)
sleep 5                                  # nothing changes: no build
idle=$(( $(wc -l <"$p/builds.log") - after_edit ))
kill -- -$loop; wait $loop 2>/dev/null
echo "armed loop: $after_edit build(s) for the start and one edit during make; built: $newest; builds in 5 s idle: $idle"

# Ctrl-C (SIGINT to the loop's process group) and kill (SIGTERM to the
# same) leave no process, in the wait and during make. Each loop runs in a
# session of its own, whose id is its shell's: the loop's subshell is in
# it too.
for signal in INT TERM; do
  for moment in wait make; do
    p="$work/signal-$signal-$moment"
    project "$p"
    # A script starts its background jobs with SIGINT ignored: undo that,
    # as a terminal's foreground job has it.
    (cd "$p" && exec setsid env --default-signal=INT sh "$rebuild") \
      >/dev/null 2>&1 &
    loop=$!
    wait_armed "$p/src"
    [ $moment = wait ] && sleep 1.5      # make is over
    kill -$signal -- -$loop
    wait $loop 2>/dev/null
    left=none
    for i in $(seq 300); do
      left=$(ps -o pid=,comm= -s $loop | tr -s ' \n' ' ')
      [ -z "$left" ] && break
      sleep 0.01
    done
    echo "rebuild loop, SIG$signal during $moment: left running: ${left:-nothing}"
    ps -o pid= -s $loop | xargs -r kill 2>/dev/null
  done
done

# Editors in the loop: each save in nano and in vim, with their lock and
# swap files in src and kept out of it, against sed -i.
editor() { # label keys-to-open save-keys...
  local label=$1 open=$2 before
  shift 2
  p="$work/editor"
  rm -rf "$p"
  project "$p"
  (cd "$p" && exec setsid sh "$rebuild") >/dev/null 2>&1 &
  loop=$!
  wait_armed "$p/src"
  sleep 1.5
  before=$(wc -l <"$p/makes.log")
  if [ "$open" = sed ]; then
    for i in 1 2; do sed -i '1s/$/ /' "$p/src/main.c"; sleep 2.5; done
  else
    tmux -L tolvane-loops new-session -d -s ed -x 80 -y 24 "cd $p && $open"
    sleep 2
    for i in 1 2; do
      tmux -L tolvane-loops send-keys -t ed "$@"
      sleep 0.5
      tmux -L tolvane-loops send-keys -t ed "$save1"
      [ -n "$save2" ] && tmux -L tolvane-loops send-keys -t ed "$save2"
      sleep 2.5
    done
    tmux -L tolvane-loops kill-server 2>/dev/null
  fi
  sleep 1.5
  echo "$label: $(( $(wc -l <"$p/makes.log") - before )) makes for opening the file and two saves"
  kill -- -$loop; wait $loop 2>/dev/null
}
mkdir -p "$work/vimswap"
save1=C-o save2=Enter editor "nano, Debian's nanorc (set locking)" \
  "nano src/main.c" x
save1=C-o save2=Enter editor "nano, unset locking (nano -I)" \
  "nano -I src/main.c" x
save1=:w save2=Enter editor "vim, swap file beside the file" \
  "vim -u NONE -N src/main.c" i x Escape
save1=:w save2=Enter editor "vim, set directory^=$work/vimswap//" \
  "vim -u NONE -N --cmd 'set directory^=$work/vimswap//' src/main.c" \
  i x Escape
editor "sed -i" sed

# 3. The same loop with src missing ends at once with tolvane's line.
p="$work/missing"
project "$p"
rm -rf "$p/src"
start=$(date +%s.%N)
(cd "$p" && sh "$rebuild") >"$work/missing.out" 2>&1
took=$(echo "$(date +%s.%N) - $start" | bc)
echo "armed loop, src missing: ended after $(printf %.1f "$took") s with: $(grep Failed "$work/missing.out")"

# 4. What ends a wait on a working tree nobody edits.
p="$work/repo"
project "$p"
git -C "$p" init -q && git -C "$p" add -A &&
  git -C "$p" -c user.email=t@example.org -c user.name=t commit -qm one
ends() { # label dir command...: does the command end a wait on dir?
  local label=$1 dir=$2 pid status
  shift 2
  tolvane -d "$dir" -s -t 3000 &
  pid=$!
  wait_armed "$dir"
  (cd "$p" && "$@") >/dev/null 2>&1
  local start end
  start=$(date +%s%N)
  wait $pid
  end=$(date +%s%N)
  if [ $(( (end - start) / 1000000 )) -lt 2500 ]; then
    echo "$label: ends the wait"
  else
    echo "$label: does not end the wait"
  fi
}
touch -d '1 hour ago' "$p/src/main.c" "$p/Makefile"
git -C "$p" status >/dev/null    # settle the index once
ends "git status, watching the repository" "$p" git status
ends "GIT_OPTIONAL_LOCKS=0 git status, watching the repository" "$p" \
  env GIT_OPTIONAL_LOCKS=0 git status
ends "git status, watching src" "$p/src" git status

# vim's swap file, on the first keystroke, before anything is saved.
tmux -L tolvane-loops new-session -d -s vim -x 80 -y 24 \
  "cd $p && vim -u NONE -N src/main.c"
sleep 1
swap=$(ls -a "$p/src" | grep swp)
tolvane -d "$p/src" -t 10000 &
pid=$!
wait_armed "$p/src"
tmux -L tolvane-loops send-keys -t vim 'ix'
start=$(date +%s%N)
wait $pid
took=$(( ($(date +%s%N) - start) / 1000000 ))
if [ $took -lt 9500 ]; then
  echo "vim, one keystroke, nothing saved: ends the wait after $took ms (its swap file ${swap:-none}, made when it opened the file, is written)"
else
  echo "vim, one keystroke, nothing saved: does not end the wait"
fi
tmux -L tolvane-loops kill-server 2>/dev/null
rm -f "$p/src/.main.c.swp"

if /usr/bin/python3 -c 'import pytest' 2>/dev/null; then
  mkdir -p "$p/tests"
  printf 'def test_one():\n    assert True\n' >"$p/tests/test_one.py"
  ends "pytest, watching the project" "$p" /usr/bin/python3 -m pytest -q
  rm -rf "$p/.pytest_cache" "$p/tests/__pycache__"
  ends "PYTHONDONTWRITEBYTECODE=1 pytest -p no:cacheprovider" "$p" \
    env PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q \
    -p no:cacheprovider
fi

# 5. A download: the wait ends at the first byte; the loop that waits for
# the sender's marker ends when the file is complete.
p="$work/download"
mkdir -p "$p/incoming"
tolvane -d "$p/incoming" -t 10000 &
pid=$!
wait_armed "$p/incoming"
(for i in $(seq 30); do
  head -c 102400 /dev/zero >>"$p/incoming/file"
  sleep 0.05
done) &
writer=$!
wait $pid
echo "download, one wait: ended at $(stat -c %s "$p/incoming/file") of 3072000 bytes"
wait $writer
rm -f "$p/incoming/file"
(
  sleep 0.5
  for i in $(seq 30); do
    head -c 102400 /dev/zero >>"$p/incoming/report.csv"
    sleep 0.05
  done
  touch "$p/incoming/report.csv.done"
) &
writer=$!
cd "$p"
start=$(date +%s%N)
sh "$download"
status=$?
echo "download, marker loop: done after $(( ($(date +%s%N) - start) / 1000000 )) ms, status $status, with $(stat -c %s incoming/report.csv) of 3072000 bytes"
wait $writer
