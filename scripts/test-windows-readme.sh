#!/usr/bin/env bash
# Follows the Windows zip's README.txt as a Windows user would, under Wine: the zip unpacked into
# C:\ as the readme says, then the readme's own commands run in Command Prompt (cmd), each
# compared with what the readme says it prints or makes:
#   - in the folder the readme names, mkzwtk.exe makes disk.img and prints the readme's lines;
#   - with that folder added to Path, the programs run from another folder;
#   - NUL as the output prints the summary and Done and makes no file;
#   - zwtkinfo.exe reads disk.img back, and /? gives the help of zwtkinfo.exe and the missing
#     parameter line of mkzwtk.exe, as the readme says.
# Run after `cpack -G ZIP` in build-win (.ci/run step 4 does):
#   scripts/test-windows-readme.sh build-win/mkzwtk-VERSION-win64.zip
# Needs unzip and wine64; Wine's files go to build-win/wine-prefix. Each failure is one line;
# exit status 0 when the readme held throughout, 1 otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."
zip=$(realpath "${1:?usage: test-windows-readme.sh ZIP}")

source scripts/wine.sh
export LC_ALL=C.UTF-8
start_wine "$PWD/build-win/wine-prefix" cmd /c exit
drive_c="$WINEPREFIX/drive_c"

failed=0
fail() {
    echo "README.txt: $*"
    failed=1
}
# cmd LINE: what Command Prompt prints for LINE (line ends as on Linux), and its status.
cmd() {
    "$wine" cmd /c "$1" </dev/null 2>&1 | tr -d '\r'
}

# 1. "Unpack the zip, say into C:\": the folder the readme then names must hold the programs.
top=$(unzip -Z1 "$zip" | sed -n '1s|/.*||p')
rm -rf "${drive_c:?}/$top" && unzip -q "$zip" -d "$drive_c" || { echo "cannot unpack $zip"; exit 1; }
readme=$(tr -d '\r' <"$drive_c/$top/README.txt")
folder=$(sed -n 's/^ *cd \/d \(C:\\[^ ]*\)$/\1/p' <<<"$readme")
[ -n "$folder" ] || { echo "README.txt: no 'cd /d C:\\...' line"; exit 1; }
windows_to_unix() { printf '%s\n' "$drive_c/${1#C:\\}" | tr '\\' '/'; }
[ -f "$(windows_to_unix "$folder")/mkzwtk.exe" ] ||
    fail "the zip unpacked into C:\\ has no $folder\\mkzwtk.exe"
grep -qF "enter $folder" <<<"$readme" || fail "the Path it adds is not $folder"

# 2. The quick start in Command Prompt, in that folder: the lines it says are printed, disk.img.
command=$(sed -n 's/^ *\(mkzwtk\.exe disk\.img [0-9 ]*\)$/\1/p' <<<"$readme" | head -n 1)
printed=$(sed -n '/^ *Either prints$/,/^ *Done$/p' <<<"$readme" | sed '1d; /^$/d; s/^ *//')
[ -n "$command" ] && [ -n "$printed" ] || { echo "README.txt: no quick start command"; exit 1; }
rm -f "$(windows_to_unix "$folder")/disk.img"
out=$(cmd "cd /d $folder && $command")
[ "$out" = "$printed" ] || fail "'$command' printed: $out"
[ -s "$(windows_to_unix "$folder")/disk.img" ] || fail "'$command' made no $folder\\disk.img"

# 3. With the folder on Path, from another folder (C:\).
rm -f "$drive_c/other.img"
# (No blank before &&: it would end the value. Wine's cmd takes no set "NAME=VALUE".)
out=$(cmd "set PATH=$folder;%PATH%&& cd /d C:\\ && ${command/disk.img/other.img}")
[ "$out" = "$printed" ] || fail "from C:\\ with $folder on Path, mkzwtk.exe printed: $out"
[ -s "$drive_c/other.img" ] || fail "from C:\\ with $folder on Path, no C:\\other.img"
rm -f "$drive_c/other.img"

# 4. NUL as the output: the summary and Done, and no file.
nul=$(sed -n 's/^ *\(mkzwtk\.exe NUL [0-9 ]*\)$/\1/p' <<<"$readme")
[ -n "$nul" ] || fail "no 'mkzwtk.exe NUL ...' line"
before=$(ls -A "$(windows_to_unix "$folder")")
out=$(cmd "cd /d $folder && $nul")
[ "$out" = "$printed" ] || fail "'$nul' printed: $out"
[ "$(ls -A "$(windows_to_unix "$folder")")" = "$before" ] || fail "'$nul' made a file"

# 5. zwtkinfo.exe reads disk.img back; /? for both programs.
out=$(cmd "cd /d $folder && zwtkinfo.exe disk.img")
[ "$out" = "disk.img: $(head -n 1 <<<"$printed")" ] || fail "zwtkinfo.exe disk.img printed: $out"
grep -qF 'zwtkinfo.exe /?' <<<"$readme" || fail "does not say zwtkinfo.exe /? gives the help"
out=$(cmd "cd /d $folder && zwtkinfo.exe /?")
[[ $out == "Usage: zwtkinfo "* ]] || fail "zwtkinfo.exe /? printed: $out"
grep -qF 'mkzwtk.exe /?' <<<"$readme" || fail "does not say what mkzwtk.exe /? does"
out=$(cmd "cd /d $folder && mkzwtk.exe /?")
[ "$out" = "Required parameter missing" ] || fail "mkzwtk.exe /? printed: $out"

rm -rf "${drive_c:?}/$top"
[ "$failed" -eq 0 ] && echo "README.txt: every command checked ran as it says, in $folder"
exit "$failed"
