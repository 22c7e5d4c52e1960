#!/usr/bin/env bash
# Tests the installed completion the way a new user meets it: in an interactive bash started with
# a clean environment and a home folder of its own, as a terminal opens one. Without the line
# README.md gives, bash-completion is not loaded there and TAB would list file names; with that
# line in ~/.bashrc, the first TAB after mkzwtk loads the installed completion, which then offers
# the track widths.
#
#   completion/installed_test.sh PREFIX      (PREFIX: where `cmake --install` put the files)
#
# PREFIX/share stands in for /usr/local/share, which bash-completion searches by default.
# Exit status 0 when all holds, 1 otherwise (each failure one line), 77 (skipped, with the
# reason) without bash-completion.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=$(realpath "${1:?usage: installed_test.sh PREFIX}")
helpers=/usr/share/bash-completion/bash_completion
if [[ ! -r $helpers ]]; then
    echo "SKIPPED: $helpers is missing (apt-get install bash-completion)"
    exit 77
fi
[[ -r $prefix/share/bash-completion/completions/mkzwtk ]] ||
    { echo "no completion for mkzwtk installed under $prefix"; exit 1; }

# The README's line, as written there.
line=$(grep -E "^    echo '.*bash_completion' >> ~/\.bashrc$" "$here/../README.md" | sed 's/^    //')
[[ $(wc -l <<<"$line") -eq 1 && -n $line ]] ||
    { echo "README.md: no single line that turns bash-completion on"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/completion-installed.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/before" "$work/after"
HOME="$work/after" bash -c "$line" || { echo "the README's line failed: $line"; exit 1; }

# What the first TAB after "mkzwtk disk.img " does in a shell started in HOME: bash calls the
# default completion (complete -D), bash-completion's loader, which sources the command's file;
# then the command's own function fills COMPREPLY.
probe='
if ! complete -p -D >/dev/null 2>&1; then echo "no completion loader"; exit; fi
loader=$(complete -p -D | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
"$loader" mkzwtk "" disk.img
registered=$(complete -p mkzwtk 2>/dev/null) || { echo "no completion for mkzwtk"; exit; }
function=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<<"$registered")
COMP_WORDS=(mkzwtk disk.img "") COMP_CWORD=2 COMP_LINE="mkzwtk disk.img " COMP_POINT=16
COMPREPLY=()
"$function" mkzwtk "" disk.img
printf "%s\n" "${COMPREPLY[@]}"
'
shell() {  # shell HOME: the probe's output in an interactive bash with a clean environment
    env -i HOME="$1" PATH=/usr/bin:/bin TERM=dumb XDG_DATA_DIRS="$prefix/share:/usr/share" \
        bash -i -c "$probe" 2>/dev/null </dev/null
}

failed=0
before=$(shell "$work/before")
if [[ $before != "no completion loader" ]]; then
    echo "without the README's line, bash-completion was loaded all the same: $before"
    failed=1
fi
after=$(shell "$work/after")
expected=$'0 = 48 tpi\n1 = 96 tpi'
if [[ $after != "$expected" ]]; then
    printf 'with the README'"'"'s line, TAB after "mkzwtk disk.img " offered:\n%s\n' "$after"
    failed=1
fi
[[ $failed -eq 0 ]] && echo "installed completion: loaded by the README's line, offers the codes"
exit "$failed"
