#!/bin/sh
# Runs tolvane under valgrind on the help, failure and short-wait paths; any
# error valgrind reports fails the test.
set -eu
valgrind=$1
program=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/sub/deep"
run() {
  expected=$1
  shift
  status=0
  # A wait that never ends must fail the test, not hold it.
  timeout -s KILL 60 "$valgrind" -q --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect "$program" "$@" \
    >/dev/null 2>"$dir/log" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "tolvane $*: status $status, expected $expected" >&2
    cat "$dir/log" >&2
    exit 1
  fi
}
run 0 --help
run 1 -d "$dir/nope"
run 1 -d
run 0 -d "$dir" -t 10
run 0 -d "$dir" -s -t 10
echo "valgrind: no errors"
