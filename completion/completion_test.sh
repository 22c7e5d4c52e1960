#!/usr/bin/env bash
# Tests the bash completion of mkzwtk and zwtkinfo the way bash runs it: with bash-completion
# loaded, COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT set for a command line, the
# completion function called, and what it leaves in COMPREPLY compared with what is expected.
# Run as: bash completion/completion_test.sh (ctest runs it). Exit status 77: bash-completion
# is not installed, and the test is skipped.
set -o pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

helpers=/usr/share/bash-completion/bash_completion
if [[ ! -r $helpers ]]; then
    echo "SKIPPED: $helpers is missing (apt-get install bash-completion)"
    exit 77
fi
# shellcheck source=/dev/null
source "$helpers"
source "$here/mkzwtk"
source "$here/zwtkinfo"

# File names are completed in a folder of the test's own.
work=$(mktemp -d "${TMPDIR:-/tmp}/completion-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch -- "disk one.img" "x:y.img" "-dash.img"
mkdir images

passed=0 failed=0

# split LINE POINT: sets COMP_WORDS and COMP_CWORD as bash does for LINE with the cursor at
# POINT: words end at blanks, and a run of the word-break characters : and = is a word of its
# own (x:y.img is x, :, y.img). A cursor in the blanks before a word is counted in that word;
# one in the blanks at the end gets an empty word.
split()
{
    local line=$1 point=$2 i=0 start kind
    COMP_WORDS=() COMP_CWORD=-1
    while :; do
        while [[ ${line:i:1} == [[:blank:]] ]]; do i=$((i + 1)); done
        ((COMP_CWORD < 0 && point < i)) && COMP_CWORD=${#COMP_WORDS[@]}
        if ((i >= ${#line})); then
            ((COMP_CWORD < 0)) && COMP_CWORD=${#COMP_WORDS[@]} && COMP_WORDS+=("")
            break
        fi
        start=$i
        case ${line:i:1} in : | =) kind=break ;; *) kind=word ;; esac
        while ((i < ${#line})); do
            case ${line:i:1} in
                [[:blank:]]) break ;;
                : | =) [[ $kind == break ]] || break ;;
                *) [[ $kind == word ]] || break ;;
            esac
            i=$((i + 1))
        done
        ((COMP_CWORD < 0 && point <= i)) && COMP_CWORD=${#COMP_WORDS[@]}
        COMP_WORDS+=("${line:start:i-start}")
    done
}

# check 'EXPECTED' 'LINE': completes LINE, the cursor at its @ (or its end), and compares
# COMPREPLY, sorted, with EXPECTED: its entries one a line.
check()
{
    local expected=$1 COMP_LINE=${2/@/} COMP_POINT=${#2} COMP_WORDS COMP_CWORD COMPREPLY=()
    [[ $2 == *@* ]] && COMP_POINT=${2%%@*} && COMP_POINT=${#COMP_POINT}
    split "$COMP_LINE" "$COMP_POINT"
    "_${COMP_WORDS[0]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort)
    expected=$(printf '%s' "$expected" | sed '/^$/d' | LC_ALL=C sort)
    if [[ $got == "$expected" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAILED: "%s"\n  expected:\n%s\n  got:\n%s\n' "$2" \
            "$(sed 's/^/    /' <<<"$expected")" "$(sed 's/^/    /' <<<"$got")"
    fi
}

nl=$'\n'

# Registered for both commands.
for command in mkzwtk zwtkinfo; do
    if [[ $(complete -p $command) != "complete -F _$command $command" ]]; then
        echo "FAILED: no completion registered for $command"
        failed=$((failed + 1))
    fi
done

# mkzwtk: the output is a file name, also one holding a word-break character.
check "-dash.img${nl}disk one.img${nl}images${nl}x:y.img" "mkzwtk "
check "disk one.img" "mkzwtk di"
check "y.img" "mkzwtk x:"
# Positions are counted by whole arguments, whatever the output's name holds.
check "0 = 48 tpi${nl}1 = 96 tpi" "mkzwtk x:y.img "
check "1" "mkzwtk a=b:c.img 1"

# Each position's codes with their meaning while several fit, the code alone once one does.
check "0 = 48 tpi${nl}1 = 96 tpi" "mkzwtk d.img "
check "1" "mkzwtk d.img 1"
check "" "mkzwtk d.img 2"
holes="0 = double-density hole (SD, DD or QD)${nl}1 = high density (HD)"
check "$holes${nl}2 = extra-high density (ED)" "mkzwtk d.img 1 "
check "1 = one side${nl}2 = two sides" "mkzwtk d.img 1 1 "
check "0 = not write-protected${nl}1 = write-protected" "mkzwtk d.img 1 1 2 "
check "0 = 300 rpm${nl}1 = 360 rpm" "mkzwtk d.img 1 1 2 0 0 1 "
check "40 = usual at 48 tpi${nl}80 = usual at 96 tpi" "mkzwtk d.img 1 1 2 0 0 1 0 "
check "80" "mkzwtk d.img 1 1 2 0 0 1 0 8"
modes="0 = track length as is${nl}1 = track and speed x 1/0.99"
modes+="${nl}2 = track and speed x 1/0.985${nl}3 = track and speed x 1/0.98"
check "$modes" "mkzwtk d.img 1 1 2 0 0 1 0 80 "
check "" "mkzwtk d.img 1 1 2 0 0 1 0 80 0 "

# Data rates follow the encoding when it is typed (here after the cursor): FM admits 0 to 2.
rates="0 = 500 kbit/s${nl}1 = 300 kbit/s${nl}2 = 250 kbit/s"
check "$rates${nl}3 = 1000 kbit/s, MFM only${nl}5 = 5000 kbit/s, MFM only" \
    "mkzwtk d.img 1 1 2 0 "
check "$rates" "mkzwtk d.img 1 1 2 0 @ 0 0 80"
check "$rates${nl}3 = 1000 kbit/s${nl}5 = 5000 kbit/s" "mkzwtk d.img 1 1 2 0 @ 1 0 80"
check "$rates" "mkzwtk d.img 1 1 2 0 @ +0x 0 80"   # +0x reads as 0: FM
check "" "mkzwtk d.img 1 1 2 0 5@ 0 0 80"          # 5 is no FM rate
check "5" "mkzwtk d.img 1 1 2 0 5@ 1 0 80"
# ... and the encodings follow the data rate: 3 and 5 are MFM rates.
check "0 = FM${nl}1 = MFM" "mkzwtk d.img 1 1 2 0 2 "
check "1" "mkzwtk d.img 1 1 2 0 3 "
check "" "mkzwtk d.img 1 1 2 0 5 0"

# zwtkinfo: options until --, file names otherwise.
check "--help${nl}--version${nl}--" "zwtkinfo -"
check "--help" "zwtkinfo --h"
check "--version" "zwtkinfo d.img --v"
check "-dash.img" "zwtkinfo -- -"
check "disk one.img" "zwtkinfo --help di"
check "y.img" "zwtkinfo x:"
check "-dash.img${nl}disk one.img${nl}images${nl}x:y.img" "zwtkinfo "

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
