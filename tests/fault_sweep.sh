#!/usr/bin/env bash
# Fault sweep of the output file: every system call the tool makes once its summary line is out,
# at every occurrence, fails with an error or brings a signal, and every outcome must keep the
# output file's promise.
#
#   tests/fault_sweep.sh MKZWTK
#
# Four targets, each in a fresh folder of its own for every run:
#   new      the path names nothing;
#   replace  the path is a regular file with one link, holding known old content;
#   inplace  the path is a regular file with a second hard link (written in place, its backup
#            beside it);
#   outside  the path is /dev/fd/3, open on such a file with one link (written in place, its
#            backup outside its folder: in /var/tmp, which a private mount namespace binds to a
#            folder of the run's own). Needs root and `unshare -m`; left out with a note without.
# A clean run under `strace -f` lists the calls made after the summary line; then each call's
# N-th occurrence is rerun with `strace -e inject=CALL:error=E:when=N` for E in EIO, ENOSPC,
# EINTR, EACCES, EPERM, and with `:signal=S:when=N` for SIGTERM, SIGPWR, SIGRTMIN+2, SIGKILL.
#
# Every run must end in one of these ways, with the folder holding the same names as before
# (plus the path, for a new target that now holds the image) and the temporary folder empty:
#   status 0       standard output is the summary line and "Done", the path holds the new image;
#   status 13      standard output is the summary line and one "Cannot write image file" line,
#                  the path holds the old content byte for byte (a new target: nothing); or,
#                  when the error was put in the place of an fsync (a folder's flush, after the
#                  new name is in place or the backup removed), the whole new image;
#   killed by the  the path holds the old content, or the whole new image (killed after it was
#   injected signal in place); a new target holds nothing or the whole new image.
# A SIGKILL may also leave a complete new image under `.NAME.XXXXXX`, and a backup of the old
# content, byte for byte: `NAME.mkzwtk-backup` or `NAME.mkzwtk-backup-N` beside the target,
# `mkzwtk.mkzwtk-backup-ID-N` in /var/tmp for the outside target; where such a backup is left,
# the path itself may hold a part-written image. In place, the second link always shows what the
# path shows. When the removal of that backup after a successful write fails (an error injected
# into unlink or unlinkat), the backup may stay, with status 0 and "Done". The run's TMPDIR is
# never used: it must stay empty.
#
# A signal that lands before the summary line (each target has one such control run; a traced
# run's call numbering can also shift) must end the run with nothing printed and the path as it
# was.
#
# Not injected: writes to standard output (the summary, "Done" or the failure line are the
# report, not the output file) and exit_group/exit. Every other call counts, those after "Done"
# included: once "Done" is out, nothing may turn the run into a failure.
#
# Each violation is one line: target, call#occurrence, injection, what was wrong. Exit status 0
# when there is none, 1 when there is one, 77 (skipped) without strace or where ptrace is refused.
# FAULT_SWEEP_JOBS (default 2) runs that many at once; FAULT_SWEEP_TARGETS picks targets (ctest
# runs one test per target, one run at a time). While the runs go, a line every 30 s says how
# many are done.
set -uo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: $0 MKZWTK (the tool to sweep, an executable)" >&2
    exit 2
fi
tool=$(realpath "$1")
jobs=${FAULT_SWEEP_JOBS:-2}
targets=${FAULT_SWEEP_TARGETS:-new replace inplace outside}
codes=(0 0 1 0 2 0 0 1)  # the one-track image: short runs

skip() {
    echo "SKIPPED: $*"
    exit 77
}
command -v strace >/dev/null || skip "strace is not installed (apt-get install strace)"
if ! probe=$(strace -f -o /dev/null true 2>&1); then
    skip "strace cannot trace here (ptrace refused?): $probe"
fi
if ! probe=$(strace -f -o /dev/null -e inject=getpid:error=EIO:when=1 true 2>&1); then
    skip "this strace cannot inject faults: $probe"
fi

# LeakSanitizer stops a traced program; a sanitized build is swept without it. AddressSanitizer's
# own allocator ends the run (status 1) when a mapping fails, where the tool would report the lack
# of memory: in such a build the memory calls are not swept.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
memory_calls=
if grep -qa AddressSanitizer "$tool"; then
    memory_calls="mmap munmap mremap mprotect madvise brk"
    echo "a build with AddressSanitizer: $memory_calls are not swept"
fi
if [[ " $targets " == *" outside "* ]] &&
   { [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; }; then
    echo "note: the outside target needs root and unshare -m: left out"
    targets=${targets//outside/}
fi
umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/fault-sweep.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
started=$SECONDS

# The reference: the image and summary line of a clean run.
mkdir "$work/ref"
(cd "$work/ref" && "$tool" img "${codes[@]}" >out 2>err)
status=$?
if [ "$status" -ne 0 ]; then
    echo "the clean reference run failed with status $status:"
    cat "$work/ref/out" "$work/ref/err"
    exit 1
fi
summary=$(head -n 1 "$work/ref/out")
if [ "$(cat "$work/ref/out")" != "$summary"$'\n'"Done" ]; then
    echo "the clean reference run printed:"
    cat "$work/ref/out"
    exit 1
fi
cp "$work/ref/img" "$work/new.image"
# The old content: longer than the image, so a write that does not cut it is seen.
yes 'old content that must survive a failed run' | head -c 24000 >"$work/old.image"

export tool work summary
export codes_text="${codes[*]}"

# setup TARGET RUN: RUN/dir holds the target (as `img`), RUN/tmp is the run's TMPDIR, RUN/vartmp
# its /var/tmp (outside target).
setup() {
    mkdir -p "$2/dir" "$2/tmp" "$2/vartmp"
    case $1 in
        new) ;;
        replace | outside) cp "$work/old.image" "$2/dir/img" ;;
        inplace) cp "$work/old.image" "$2/dir/img" && ln "$2/dir/img" "$2/dir/img.link" ;;
    esac
}

# The path the tool is given for TARGET.
path_argument() {
    if [ "$1" = outside ]; then echo /dev/fd/3; else echo img; fi
}

# traced TARGET RUN STRACE_OPTION...: runs the tool on the target under strace in RUN/dir (the
# outside target in a mount namespace of its own, with img open as descriptor 3).
traced() {
    local target=$1 run=$2
    shift 2
    local -a codes
    read -r -a codes <<<"$codes_text"
    if [ "$target" = outside ]; then
        (cd "$run/dir" && TMPDIR="$run/tmp" unshare -m sh -c \
            'mount --bind "$1" /var/tmp && exec 3<>img && shift && exec "$@"' \
            sh "$run/vartmp" strace -f "$@" "$tool" /dev/fd/3 "${codes[@]}")
    else
        (cd "$run/dir" && TMPDIR="$run/tmp" strace -f "$@" "$tool" img "${codes[@]}")
    fi
}

# What a file holds, in words.
describe() {
    if [ ! -e "$1" ] && [ ! -L "$1" ]; then
        echo "nothing"
    elif [ -L "$1" ]; then
        echo "a symbolic link"
    elif [ ! -f "$1" ]; then
        echo "not a regular file"
    elif [ ! -s "$1" ]; then
        echo "an empty file"
    elif cmp -s "$1" "$work/new.image"; then
        echo "the new image"
    elif cmp -s "$1" "$work/old.image"; then
        echo "the old content"
    else
        # How many leading bytes are the new image's, and whether the rest is the old content.
        local size same
        size=$(stat -c %s "$1")
        same=$(cmp "$1" "$work/new.image" 2>&1 | sed -n 's/.*differ: byte \([0-9]*\).*/\1/p;
            s/.*EOF on .* after byte \([0-9]*\).*/\1/p' | head -n 1)
        same=${same:-1}
        [ "$same" -gt 0 ] && cmp "$1" "$work/new.image" 2>&1 | grep -q differ && same=$((same - 1))
        if [ "$same" -eq "$(stat -c %s "$work/new.image")" ] &&
           cmp -s -i "$same" "$1" "$work/old.image"; then
            echo "$size bytes: the whole new image, then the old content's tail (never cut)"
        elif [ "$same" -gt 0 ] && cmp -s -i "$same" "$1" "$work/old.image"; then
            echo "$size bytes: the new image's first $same bytes, then the old content (torn)"
        else
            echo "$size bytes: the new image's first $same bytes, then neither old nor new"
        fi
    fi
}

# Names in a folder, one a line, sorted.
names() {
    (cd "$1" && LC_ALL=C ls -A | LC_ALL=C sort)
}

# backup_kept RUN: whether a backup of the old content, byte for byte, is beside the target or in
# the temporary folder.
backup_kept() {
    local backup
    for backup in "$1"/dir/img.mkzwtk-backup "$1"/dir/img.mkzwtk-backup-* \
                  "$1"/vartmp/mkzwtk.mkzwtk-backup-*; do
        [ -f "$backup" ] && cmp -s "$backup" "$work/old.image" && return 0
    done
    return 1
}

# run_one TARGET CALL N INJECTION INDEX: one faulted run; prints its violations, one a line.
run_one() {
    local target=$1 call=$2 n=$3 injection=$4 index=$5
    local run="$work/runs/$index" injection_option signal=""
    local -a codes problems=()
    read -r -a codes <<<"$codes_text"
    setup "$target" "$run"
    case $injection in
        error=*) injection_option="inject=$call:$injection:when=$n" ;;
        SIGTERM) signal=15 ;;
        SIGKILL) signal=9 ;;
        SIGPWR) signal=30 ;;
        SIGRTMIN+2) signal=36 ;;  # strace takes the kernel's number
    esac
    [ -n "$signal" ] && injection_option="inject=$call:signal=$signal:when=$n"
    local before after
    before=$(names "$run/dir")
    # (The group's redirection keeps bash's "Killed" notices out of the report.)
    { timeout 60 bash -c 'traced "$@"' traced "$target" "$run" -o /dev/null \
        -e "$injection_option" >"$run/out" 2>"$run/err"; } 2>/dev/null
    local status=$?
    local path="$run/dir/img" holds
    holds=$(describe "$path")
    local out
    out=$(cat "$run/out")
    local done_text="$summary"$'\n'"Done"

    # What the path may hold: old content (none for a new target) or, on success, the new image.
    local old_holds="the old content"
    [ "$target" = new ] && old_holds="nothing"
    local verdict="" outcome
    if [ "$status" -eq 0 ]; then
        outcome="status 0"
        [ "$out" = "$done_text" ] || problems+=("$outcome: printed $(printf %q "$out")")
        [ "$holds" = "the new image" ] || problems+=("$outcome: the path holds $holds")
    elif [ "$status" -eq 13 ]; then
        outcome="status 13"
        if [ "$(head -n 1 <<<"$out")" != "$summary" ] ||
           [ "$(wc -l <"$run/out")" -ne 2 ] ||
           ! sed -n 2p "$run/out" |
               grep -qF "Cannot write image file \"$(path_argument "$target")\": "; then
            problems+=("$outcome: printed $(printf %q "$out")")
        fi
        # A folder's flush that fails once the new name is in place (or the backup removed)
        # fails the run with the new image there.
        if [ "$holds" != "$old_holds" ] &&
           ! { [ "$call" = fsync ] && [ "$holds" = "the new image" ]; }; then
            problems+=("$outcome: the path holds $holds")
        fi
    elif [ -n "$signal" ] && [ "$status" -eq $((128 + signal)) ]; then
        outcome="killed by $injection"
        case $out in
            "")
                # Killed before the summary line: the call numbering of a traced run can shift
                # (a sanitizer runtime's own calls vary from run to run), so a signal meant for
                # later may land before any file is touched. That is a correct outcome only if
                # the path is as it was.
                [ "$holds" = "$old_holds" ] ||
                    problems+=("$outcome before the summary line: the path holds $holds") ;;
            "$summary" | "$done_text") ;;
            "$summary"$'\n'"Cannot write image file "*) ;;
            *) problems+=("$outcome: printed $(printf %q "$out")") ;;
        esac
        if [ "$out" = "$done_text" ]; then
            [ "$holds" = "the new image" ] ||
                problems+=("$outcome after Done: the path holds $holds")
        elif [ "$holds" != "$old_holds" ] && [ "$holds" != "the new image" ]; then
            # Killed outright while writing in place, the old content lives on in the backup.
            if [ "$injection" != SIGKILL ] || [ "$target" = new ] || [ "$target" = replace ] ||
               ! backup_kept "$run"; then
                problems+=("$outcome: the path holds $holds")
            fi
        fi
    elif [ "$status" -eq 124 ]; then
        outcome="hung"
        problems+=("did not end within 60 s")
    else
        outcome="status $status"
        problems+=("$outcome (expected 0, 13$([ -n "$signal" ] && echo " or $((128 + signal))"))$(
            [ -s "$run/err" ] && echo ": $(head -n 1 "$run/err")")")
    fi

    if [ "$target" = inplace ]; then
        local link="$run/dir/img.link"
        if [ ! -e "$link" ]; then
            problems+=("$outcome: the second link is gone")
        elif [ -e "$path" ] && [ "$(stat -c %i "$link")" != "$(stat -c %i "$path")" ]; then
            problems+=("$outcome: the path is no longer the second link's file" \
                       "(the link holds $(describe "$link"))")
        fi
    fi

    # Leftovers: the folder holds the names it held (and the path, once it holds an image), and
    # the temporary folder is empty; a SIGKILL may leave a whole image or a backup of the old one.
    after=$(names "$run/dir")
    local name
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        grep -qxF -- "$name" <<<"$before" && continue
        [ "$name" = img ] && [ "$target" = new ] && continue
        # Removing the backup after a successful write can fail too: it then stays, as it was.
        if [ "$status" -eq 0 ] && [ "$target" != new ] && [[ $injection == error=* ]] &&
           [[ $call == unlink || $call == unlinkat ]]; then
            case $name in
                img.mkzwtk-backup | img.mkzwtk-backup-[0-9]*)
                    cmp -s "$run/dir/$name" "$work/old.image" && continue ;;
            esac
        fi
        if [ "$injection" = SIGKILL ]; then
            case $name in
                .img.??????)
                    [ "$(describe "$run/dir/$name")" = "the new image" ] && continue ;;
                img.mkzwtk-backup | img.mkzwtk-backup-[0-9]*)
                    [ "$target" != new ] && cmp -s "$run/dir/$name" "$work/old.image" && continue ;;
            esac
        fi
        problems+=("$outcome: left $(printf %q "$name") holding $(describe "$run/dir/$name")")
    done <<<"$after"
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        grep -qxF -- "$name" <<<"$after" && continue
        problems+=("$outcome: $(printf %q "$name") is gone from the folder")
    done <<<"$before"
    while IFS= read -r name; do
        [ -n "$name" ] && problems+=("$outcome: left $(printf %q "$name") in TMPDIR")
    done <<<"$(names "$run/tmp")"
    # /var/tmp (the outside target's): a backup, only where a SIGKILL or a failed removal left it.
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        case $name in
            mkzwtk.mkzwtk-backup-*)
                if [ "$injection" = SIGKILL ] || { [ "$status" -eq 0 ] &&
                   [[ $injection == error=* ]] && [[ $call == unlink || $call == unlinkat ]]; }
                then
                    cmp -s "$run/vartmp/$name" "$work/old.image" && continue
                fi ;;
        esac
        problems+=("$outcome: left $(printf %q "$name") in /var/tmp")
    done <<<"$(names "$run/vartmp")"

    local problem
    for problem in "${problems[@]}"; do
        printf '%s %s#%s %s: %s\n' "$target" "$call" "$n" "$injection" "$problem"
    done >"$work/results/$(printf %06d "$index")"
    rm -rf "$run"
}
export -f setup path_argument traced describe names backup_kept run_one

# The calls a clean run makes after its summary line, with their occurrence numbers counted from
# the start of the run (as strace's when= counts them, per process). Writes to descriptor 1 and
# exit_group/exit are left out, and so are the memory calls of a sanitized build. Prints "CALL N"
# lines.
calls_after_summary() {
    awk -v skipped=" $memory_calls " '
        {
            pid = $1
            line = $0
            sub(/^[0-9]+ +/, "", line)
            if (line !~ /^[a-z_0-9]+\(/) next          # signals, exits, resumed calls
            call = line
            sub(/\(.*/, "", call)
            count[pid, call]++
            output = call ~ /^(write|writev|pwrite64|pwritev|pwritev2)$/ &&
                     line ~ /^[a-z_0-9]+\(1,/
            if (!seen) {
                if (output) seen = 1
                next
            }
            if (output) next
            if (call == "exit_group" || call == "exit") next
            if (index(skipped, " " call " ")) next
            if (!((call, count[pid, call]) in listed)) {
                listed[call, count[pid, call]] = 1
                print call, count[pid, call]
            }
        }' "$1"
}

mkdir "$work/runs" "$work/results"
: >"$work/jobs"
index=0
trace_violations=0
injections=(error=EIO error=ENOSPC error=EINTR error=EACCES error=EPERM
            SIGTERM SIGPWR SIGRTMIN+2 SIGKILL)
for target in $targets; do
    run="$work/trace-$target"
    setup "$target" "$run"
    before=$(names "$run/dir")
    traced "$target" "$run" -o "$run/trace" >"$run/out" 2>"$run/err"
    status=$?
    expected=$before
    [ "$target" = new ] && expected=img
    if [ "$status" -ne 0 ] || ! cmp -s "$run/dir/img" "$work/new.image" ||
       [ "$(cat "$run/out")" != "$summary"$'\n'"Done" ] ||
       [ "$(names "$run/dir")" != "$expected" ] || [ -n "$(names "$run/tmp")" ] ||
       [ -n "$(names "$run/vartmp")" ] ||
       { [ "$target" = inplace ] &&
         [ "$(stat -c %i "$run/dir/img")" != "$(stat -c %i "$run/dir/img.link" 2>&1)" ]; }; then
        echo "$target: the traced clean run failed (status $status): $(cat "$run/out" "$run/err")"
        echo "  the folder holds: $(names "$run/dir" | tr '\n' ' ')"
        echo "  the temporary folder holds: $(names "$run/tmp" | tr '\n' ' ')"
        trace_violations=$((trace_violations + 1))
        continue
    fi
    calls_after_summary "$run/trace" >"$run/calls"
    echo "$target: $(wc -l <"$run/calls") calls after the summary line (call: occurrences):"
    awk '{ n[$1]++; if (!($1 in first)) { first[$1] = $2; order[++k] = $1 } last[$1] = $2 }
         END { for (i = 1; i <= k; i++)
                   printf "  %-16s %3d  (#%d-#%d)\n", order[i], n[order[i]], first[order[i]],
                          last[order[i]] }' \
        "$run/calls"
    # One control run a target: SIGTERM at the first call after execve, long before the summary
    # line. The run dies with nothing printed and the path as it was, and the sweep must accept
    # that, as it must when a shifted call number lands a signal there by chance.
    first=$(awk '{ sub(/^[0-9]+ +/, "") } /^[a-z_0-9]+\(/ && !/^execve\(/ {
                     sub(/\(.*/, ""); print; exit }' "$run/trace")
    index=$((index + 1))
    echo "$target $first 1 SIGTERM $index" >>"$work/jobs"
    while read -r call n; do
        for injection in "${injections[@]}"; do
            index=$((index + 1))
            echo "$target $call $n $injection $index" >>"$work/jobs"
        done
    done <"$run/calls"
done

echo "running $index faulted runs, $jobs at a time"
# A line of progress every 30 s, so a long sweep is seen to move; it stops with the sweep.
(
    # sleep keeps no stream open: ctest waits until every holder of the output closes it.
    while sleep 30 >/dev/null 2>&1 && kill -0 $$ 2>/dev/null; do
        echo "  $(find "$work/results" -type f | wc -l) of $index runs done, $((SECONDS - started)) s"
    done
) &
progress=$!
xargs -P "$jobs" -L 1 -a "$work/jobs" bash -c 'run_one "$@"' run_one
kill "$progress" 2>/dev/null
wait "$progress" 2>/dev/null
violations=$(cat "$work/results"/* 2>/dev/null)
count=$(grep -c . <<<"$violations")
[ -n "$violations" ] && echo "$violations"
failed_runs=$(find "$work/results" -type f -size +0 | wc -l)
echo "fault sweep: $index runs, $failed_runs with violations ($count violation lines)," \
     "$trace_violations traced runs failed, $((SECONDS - started)) s"
[ "$failed_runs" -eq 0 ] && [ "$trace_violations" -eq 0 ]
