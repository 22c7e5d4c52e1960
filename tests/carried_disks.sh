#!/usr/bin/env bash
# The disks users carry images on to a floppy emulator: FAT32, exFAT and NTFS, mounted through
# FUSE as a desktop mounts a USB stick.
#
#   tests/carried_disks.sh MKZWTK fat32|exfat|ntfs
#
# As root: a file-backed loop device gets a fresh file system of that kind (mkfs.vfat -F 32,
# mkfs.exfat, mkntfs), mounted through FUSE (fusefat -o rw+, mount.exfat-fuse, ntfs-3g) in a
# temporary folder. On it the tool makes a new image, replaces a file of other content, replaces
# that image by one of another size, and, where the file system has hard links (NTFS), writes a
# file with two names in place. Every result is compared byte for byte with the same image made
# on the local disk; the folder must hold no other name afterwards (no temporary file, no backup),
# and a replaced file must grant nothing its old mode did not.
#
# Exit status 0 when all holds, 1 otherwise (one line per fault), 77 (skipped, with the reason)
# without root, /dev/fuse, loop devices or the file system's tools. Everything it mounts or
# attaches is undone on every path out.
set -uo pipefail

if [ $# -ne 2 ] || [ ! -x "$1" ]; then
    echo "usage: $0 MKZWTK fat32|exfat|ntfs" >&2
    exit 2
fi
tool=$(realpath "$1")
kind=$2

skip() {
    echo "SKIPPED: $*"
    exit 77
}
case $kind in
    fat32) mkfs=(mkfs.vfat -F 32) mounter=(fusefat -o rw+) package="fusefat dosfstools" ;;
    exfat) mkfs=(mkfs.exfat) mounter=(mount.exfat-fuse) package="exfat-fuse exfatprogs" ;;
    ntfs) mkfs=(mkntfs -q -F -f) mounter=(ntfs-3g) package="ntfs-3g" ;;
    *) echo "unknown file system $kind (fat32, exfat or ntfs)" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || skip "needs root to attach a loop device and mount through FUSE"
[ -c /dev/fuse ] || skip "no /dev/fuse: FUSE is not available here"
for command in losetup findmnt fusermount "${mkfs[0]}" "${mounter[0]}"; do
    command -v "$command" >/dev/null || skip "$command is not installed (apt-get install $package fuse3)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/carried-disks.XXXXXX") || exit 2
mounted=
loop=
cleanup() {
    if [ -n "$mounted" ]; then
        fusermount -u "$mounted" 2>/dev/null || umount "$mounted" 2>/dev/null ||
            umount -l "$mounted" 2>/dev/null
    fi
    [ -z "$loop" ] || losetup -d "$loop" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

big=(1 1 2 0 0 1 0 80)    # an ordinary 80-track image, about 4 MB
small=(0 0 1 0 2 0 0 1)   # a one-track image, a few KB
(cd "$work" && "$tool" big.img "${big[@]}" >big.out && "$tool" small.img "${small[@]}" >small.out) ||
    { echo "the reference images could not be made on the local disk"; exit 1; }

truncate -s 64M "$work/disk" || exit 2
"${mkfs[@]}" "$work/disk" >"$work/mkfs.log" 2>&1 ||
    skip "${mkfs[0]} failed: $(tr '\n' ' ' <"$work/mkfs.log")"
loop=$(losetup -f --show "$work/disk" 2>"$work/losetup.log") || {
    loop=
    skip "no loop device: $(cat "$work/losetup.log")"
}
mkdir "$work/m"
"${mounter[@]}" "$loop" "$work/m" >"$work/mount.log" 2>&1 ||
    skip "${mounter[0]} refused to mount: $(tr '\n' ' ' <"$work/mount.log")"
mounted=$work/m
# Only a FUSE mount counts: a mounter that gave up quietly would leave the local disk here.
fstype=$(findmnt -n -o FSTYPE --mountpoint "$mounted")
case $fstype in
    fuse | fuse.* | fuseblk) ;;
    *) echo "$kind: $mounted is not a FUSE mount (file system type \"$fstype\")"; exit 1 ;;
esac

faults=0
fault() {
    echo "$kind: $*"
    faults=$((faults + 1))
}
# run CASE REFERENCE CODES...: the tool writes m/disk.img and must say what it said on the
# local disk, with status 0.
run() {
    local case_name=$1 reference=$2
    shift 2
    local out status
    out=$("$tool" "$mounted/disk.img" "$@" 2>&1)
    status=$?
    if [ $status -ne 0 ] || [ "$out" != "$(cat "$work/$reference.out")" ]; then
        fault "$case_name: status $status, said: $out"
    fi
    cmp -s "$mounted/disk.img" "$work/$reference.img" ||
        fault "$case_name: disk.img is not the image made on the local disk"
}
# names EXPECTED...: the folder holds exactly these names.
names() {
    local now
    now=$(cd "$mounted" && LC_ALL=C ls -A | tr '\n' ' ')
    [ "$now" = "$* " ] || fault "$case_name: the folder holds \"$now\", not \"$* \""
}
# replaced CASE FD OLD: descriptor FD, opened on the old file before the run, still reads OLD (a
# file): the name now leads to a new file, the old one was not written over in place. FD is
# closed.
replaced() {
    local fd=$2
    cmp -s - "$3" <&"$fd" || fault "$1: the old file was written over, not replaced"
    exec {fd}<&-
}
# no_wider OLD_MODE: the file's mode grants no permission that OLD_MODE (octal) lacks.
no_wider() {
    local mode
    mode=$(stat -c %a "$mounted/disk.img")
    (((8#$mode & ~8#$1) == 0)) || fault "$case_name: mode $mode after replacing mode $1"
}

case_name="new"
run "$case_name" big "${big[@]}"
names disk.img

case_name="replace a file of other content"
rm -f "$mounted/disk.img"
yes 'a file that was on the stick before' | head -c 300000 >"$work/old"
cp "$work/old" "$mounted/disk.img"
old_mode=$(stat -c %a "$mounted/disk.img")
exec {old_fd}<"$mounted/disk.img"
run "$case_name" big "${big[@]}"
replaced "$case_name" "$old_fd" "$work/old"
names disk.img
no_wider "$old_mode"

case_name="replace an image by a smaller one"
old_mode=$(stat -c %a "$mounted/disk.img")
exec {old_fd}<"$mounted/disk.img"
run "$case_name" small "${small[@]}"
replaced "$case_name" "$old_fd" "$work/big.img"
names disk.img
no_wider "$old_mode"

last=small
case_name="in place, two names"
if ln "$mounted/disk.img" "$mounted/other.img" 2>"$work/ln.log"; then
    run "$case_name" big "${big[@]}"
    cmp -s "$mounted/other.img" "$work/big.img" ||
        fault "$case_name: the second name does not show the new image (not written in place)"
    names disk.img other.img
    rm -f "$mounted/other.img"
    last=big
else
    echo "$kind has no hard links ($(cat "$work/ln.log")): nothing is written in place"
fi

# What the file system holds once unmounted: mounted again, the image is still there.
fusermount -u "$mounted" || { echo "$kind: unmount failed"; exit 1; }
mounted=
"${mounter[@]}" "$loop" "$work/m" >"$work/mount.log" 2>&1 || {
    echo "$kind: mounting again failed: $(tr '\n' ' ' <"$work/mount.log")"
    exit 1
}
mounted=$work/m
cmp -s "$mounted/disk.img" "$work/$last.img" ||
    fault "mounted again: disk.img is not the last image written"

if [ $faults -ne 0 ]; then
    echo "$kind: $faults fault(s)"
    exit 1
fi
echo "$kind: new, replace$( [ -s "$work/ln.log" ] || echo ", in place") hold, byte for byte"
