# Bash completion for tolvane: its options; after -d a directory, after -t
# nothing (a number of milliseconds, or -1 for no limit). Installed as
# /usr/share/bash-completion/completions/tolvane, where bash-completion
# loads it the first time tolvane is completed; or source it.

_tolvane()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        -d)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        -t)
            return
            ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W '-d -s -t --help' -- "$cur")
} &&
    complete -F _tolvane tolvane
