#!/bin/sh
# The bash completion (packaging/completion.bash), sourced in a bash with no
# start-up files and asked, as bash asks it, for the words of each case:
# after -d the directories only, after -t nothing, else the options.
#
#   tests/completion.sh COMPLETION_FILE
set -eu
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/alpha" "$work/beta" "$work/my dir" "$work/.hidden"
: >"$work/afile"
failed=0
# Each case: the words before the one being completed, that word, and the
# replies expected, each in brackets, sorted.
while IFS='|' read -r before current expected; do
  got=$(cd "$work" && bash --norc --noprofile -c '
    . "$0"
    complete -p tolvane | grep -q -- "-F _tolvane" || exit 3
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _tolvane
    printf "[%s]\n" "${COMPREPLY[@]}" | sort | tr -d "\n"' \
    "$completion" $before "$current") ||
    { echo "FAIL '$before $current': status $?"; failed=1; continue; }
  if [ "$got" != "$expected" ]; then
    echo "FAIL '$before $current': got '$got', expected '$expected'"
    failed=1
  fi
done <<'CASES'
tolvane||[--help][-d][-s][-t]
tolvane|--|[--help]
tolvane -s||[--help][-d][-s][-t]
tolvane -d||[.hidden][alpha][beta][my dir]
tolvane -d|a|[alpha]
tolvane -d|my|[my dir]
tolvane -t||[]
tolvane -t|1|[]
tolvane -t 10||[--help][-d][-s][-t]
tolvane -d src|-|[--help][-d][-s][-t]
CASES
[ $failed -eq 0 ] && echo "completion: every case as expected"
exit $failed
