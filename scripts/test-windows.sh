#!/usr/bin/env bash
# Builds the Linux tests and the Windows programs, then runs the portable end-to-end cases
# against mkzwtk.exe and zwtkinfo.exe under Wine. Run from anywhere:
#   scripts/test-windows.sh [extra e2e_tests arguments]
# Needs cmake, g++, libgtest-dev, g++-mingw-w64-x86-64 and wine64 (Debian's packages).
# Wine's files go to build-win/wine-prefix, so the home folder is neither used nor changed.
set -euo pipefail
cd "$(dirname "$0")/.."

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
for program in "$wine" "$wineserver"; do
  [ -x "$program" ] || { echo "$program is missing: apt-get install wine64" >&2; exit 1; }
done

cmake -S . -B build
cmake --build build -j2 --target e2e_tests
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DMKZWTK_BUILD_TESTS=OFF
cmake --build build-win -j2

# Wine's own diagnostics would land on the standard error the tests check: silence them. It
# turns the Unix command line into Windows' wide one through the locale: UTF-8, so the
# non-ASCII file names of the tests arrive as they were given.
export WINEDEBUG=-all WINEPREFIX="$PWD/build-win/wine-prefix" LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"
# Wine's services inherit the standard streams of whatever starts them and keep them open:
# start a persistent server and warm up once (creating the prefix on a first run) with every
# stream on /dev/null, so that runs whose output the tests capture through pipes end when the
# tool ends.
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
"$wine" build-win/mkzwtk.exe </dev/null >/dev/null 2>&1 || true
build/e2e_tests --binary=build-win/mkzwtk.exe --info-binary=build-win/zwtkinfo.exe \
  --launcher="$wine" --gtest_filter='ToolTest.*' "$@"
