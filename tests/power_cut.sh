#!/usr/bin/env bash
# Power cut right after the run: what reached the device must hold what the run promised.
#
#   tests/power_cut.sh MKZWTK FSTYPE [TRIALS]      FSTYPE: xfs or ext4; TRIALS: default 5
#
# As root: a file-backed loop device gets a fresh file system, mounted in a temporary folder.
# Each trial runs these scenarios, each on a target of its own; right after the run the device
# is copied with `dd iflag=direct`, so the copy holds only what reached the device, as a power
# cut would leave it. The copy is attached, mounted (its journal replayed) and looked at:
#   replace        an old image (written and synced first) is replaced: "Done", then the target
#                  holds the whole new image;
#   new            a new image is made: "Done", then the target holds the whole new image;
#   flush-replace  as replace, with the folder's flush failing (strace puts EIO in the place of
#   flush-new      the first fsync) and as new: status 13 with one failure line; the target then
#                  holds the old image (nothing, for a new one) or the whole new image, never
#                  anything else;
#   outside        an old image reached through /dev/fd/3 (written in place, its backup outside
#                  its folder: in /var/tmp, which a private mount namespace puts on the device)
#                  is killed (SIGKILL) in the middle of its write, and what it wrote is flushed as
#                  writeback would: the target holds the old image or the backup in /var/tmp
#                  does, byte for byte.
# Each is done twice: once with a journal commit forced first by an fsync of an unrelated file on
# the same mount (the name change is then on the device whatever the tool did: was the data
# flushed before it?), and once with the cut straight after the run (was the folder flushed
# too?). The strace scenarios are left out, with a note, where strace or unshare is missing.
#
# ext4 is mounted with noauto_da_alloc: without it ext4 starts writing a file renamed over
# another by itself, which hides a missing flush most of the time (not always).
#
# Exit status 0 when every trial keeps the image, 1 otherwise, 77 (skipped, with the reason)
# without root, loop devices, the file system's tools or permission to mount. Everything it
# mounts, attaches or creates is undone on every path out.
set -uo pipefail

if [ $# -lt 2 ] || [ ! -x "$1" ]; then
    echo "usage: $0 MKZWTK xfs|ext4 [TRIALS]" >&2
    exit 2
fi
tool=$(realpath "$1")
fstype=$2
trials=${3:-5}
codes=(1 1 2 0 0 1 0 80)  # an ordinary 80-track image

skip() {
    echo "SKIPPED: $*"
    exit 77
}
case $fstype in
    xfs) mkfs=(mkfs.xfs -q -f) options=() copy_options=(-o nouuid) size=320M ;;
    ext4) mkfs=(mkfs.ext4 -q -F) options=(-o noauto_da_alloc) copy_options=() size=128M ;;
    *) echo "unknown file system $fstype (xfs or ext4)" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || skip "needs root to attach loop devices and mount"
for command in losetup mount umount "${mkfs[0]}" dd; do
    command -v "$command" >/dev/null || skip "$command is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/power-cut.XXXXXX") || exit 2
mounts=()  # mounted folders, innermost last
loops=()   # attached loop devices
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null
    done
    for ((i = ${#loops[@]} - 1; i >= 0; i--)); do losetup -d "${loops[i]}" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# attach FILE: sets `attached` to the loop device it is now on (or to why it is not).
attach() {
    attached=$(losetup -f --show "$1" 2>&1) || return 1
    loops+=("$attached")
}
# detach DEVICE: forgets it once detached.
detach() {
    losetup -d "$1"
    local kept=() d
    for d in "${loops[@]}"; do [ "$d" = "$1" ] || kept+=("$d"); done
    loops=("${kept[@]+"${kept[@]}"}")
}
unmount() {
    umount "$1"
    local kept=() m
    for m in "${mounts[@]}"; do [ "$m" = "$1" ] || kept+=("$m"); done
    mounts=("${kept[@]+"${kept[@]}"}")
}

# The new image, from a clean run outside the device; the old content, something else.
(cd "$work" && "$tool" ref.img "${codes[@]}" >ref.out) || { echo "clean run failed"; exit 1; }
yes 'old image that was on the disk before' | head -c 1000000 >"$work/old.img"

truncate -s "$size" "$work/device"
attach "$work/device" || skip "no loop device: $attached"
device=$attached
"${mkfs[@]}" "$device" >"$work/mkfs.log" 2>&1 || skip "${mkfs[0]} failed: $(cat "$work/mkfs.log")"
mkdir "$work/mnt" "$work/copy"
mount -t "$fstype" "${options[@]}" "$device" "$work/mnt" 2>"$work/mount.log" ||
    skip "mounting $fstype on a loop device refused: $(cat "$work/mount.log")"
mounts+=("$work/mnt")

# what FILE: what a file on the copy holds, in words.
what() {
    if [ ! -e "$1" ]; then
        echo "no file"
    elif cmp -s "$1" "$work/ref.img"; then
        echo "the new image"
    elif [ ! -s "$1" ]; then
        echo "an empty file"
    elif cmp -s "$1" "$work/old.img"; then
        echo "the old image"
    elif ! tr -d '\0' <"$1" | head -c 1 | grep -q .; then
        echo "$(stat -c %s "$1") bytes of zeros"
    else
        echo "$(stat -c %s "$1") bytes, not the new image"
    fi
}

# LeakSanitizer stops a traced program: a sanitized build's traced scenarios run without it.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
scenarios=(replace new)
if command -v strace >/dev/null && command -v unshare >/dev/null &&
   strace -f -o /dev/null -e inject=getpid:error=EIO:when=1 true 2>/dev/null &&
   unshare -m true 2>/dev/null; then
    scenarios+=(flush-replace flush-new outside)
else
    echo "note: strace (with fault injection) or unshare -m is missing: only replace and new"
fi

# run_scenario SCENARIO NAME: runs the tool on $work/mnt/NAME as the scenario says; sets `status`
# and `out`.
run_scenario() {
    local target="$work/mnt/$2"
    case $1 in
        replace | new)
            out=$("$tool" "$target" "${codes[@]}") ;;
        flush-*)
            out=$(strace -f -o /dev/null -e inject=fsync:error=EIO:when=1 \
                  "$tool" "$target" "${codes[@]}") ;;
        outside)
            mkdir -p "$work/mnt/vartmp"
            # A write after the first image write gets SIGKILL: the backup is made by then.
            out=$(unshare -m sh -c 'mount --bind "$1" /var/tmp && exec 3<>"$2" &&
                      shift 2 && exec strace -f -o /dev/null \
                          -e inject=write:signal=SIGKILL:when=3 "$@"' \
                  sh "$work/mnt/vartmp" "$target" "$tool" /dev/fd/3 "${codes[@]}") ;;
    esac
    status=$?
}

# verdict SCENARIO NAME: whether the copy holds what the scenario promises; prints what it holds.
verdict() {
    local holds
    holds=$(what "$work/copy/$2")
    case $1 in
        replace | new)
            echo "the target holds $holds"
            [ "$holds" = "the new image" ] ;;
        flush-replace)
            echo "the target holds $holds"
            [ "$holds" = "the new image" ] || [ "$holds" = "the old image" ] ;;
        flush-new)
            echo "the target holds $holds"
            [ "$holds" = "the new image" ] || [ "$holds" = "no file" ] ;;
        outside)
            local backups=() kept="no backup" file
            for file in "$work/copy/vartmp"/*mkzwtk-backup*; do
                [ -e "$file" ] && backups+=("$file")
            done
            [ "${#backups[@]}" -gt 0 ] && kept="a backup holding $(what "${backups[0]}")"
            echo "the target holds $holds, /var/tmp ${#backups[@]} name(s): $kept"
            [ "$holds" = "the old image" ] ||
                { [ "${#backups[@]}" -eq 1 ] && [ "$kept" = "a backup holding the old image" ]; } ;;
    esac
}

failures=0
cuts=0
started=$SECONDS
for ((trial = 1; trial <= trials; trial++)); do
  for commit in forced none; do
    for scenario in "${scenarios[@]}"; do
        case_name="$fstype $scenario, commit $commit, trial $trial"
        name="$scenario-$commit-$trial.img"
        target="$work/mnt/$name"
        case $scenario in
            replace | flush-replace | outside) cp "$work/old.img" "$target" && sync ;;
        esac
        run_scenario "$scenario" "$name"
        expected_status=0 expected_out=$(cat "$work/ref.out")
        case $scenario in
            flush-*) expected_status=13
                     expected_out="$(head -n 1 "$work/ref.out")"$'\n'"Cannot write image file \"$target\": Input/output error" ;;
            outside) expected_status=137 expected_out=$(head -n 1 "$work/ref.out") ;;
        esac
        if [ "$status" -ne "$expected_status" ] || [ "$out" != "$expected_out" ]; then
            echo "$case_name: the run itself went wrong (status $status): $out"
            failures=$((failures + 1))
            continue
        fi
        # Killed mid-write, the part written reaches the device sooner or later (writeback, a
        # reboot): here at once, so that the copy holds a torn target and only the backup helps.
        [ "$scenario" = outside ] && sync --data "$target"
        if [ "$commit" = forced ]; then  # through an unrelated file
            dd if=/dev/zero of="$work/mnt/unrelated-$scenario-$trial" bs=4096 count=1 \
                conv=fsync status=none
        fi
        dd if="$device" of="$work/cut" bs=4M iflag=direct conv=sparse status=none
        cuts=$((cuts + 1))
        attach "$work/cut" || { echo "cannot attach the copy: $attached"; exit 1; }
        copy_device=$attached
        if ! mount -t "$fstype" "${copy_options[@]}" "$copy_device" "$work/copy" 2>"$work/m.log"
        then
            echo "$case_name: the copy does not mount: $(cat "$work/m.log")"
            failures=$((failures + 1))
        else
            mounts+=("$work/copy")
            if said=$(verdict "$scenario" "$name"); then
                echo "$case_name: kept: $said"
            else
                echo "$case_name: LOST after the power cut: $said"
                failures=$((failures + 1))
            fi
            unmount "$work/copy"
        fi
        detach "$copy_device"
        # Room for the next.
        rm -rf "$work/cut" "$target" "$work/mnt/unrelated-$scenario-$trial" "$work/mnt/vartmp"
    done
  done
done
echo "power cut on $fstype: $cuts cuts, $failures lost the image," \
     "$((SECONDS - started)) s"
[ "$failures" -eq 0 ]
