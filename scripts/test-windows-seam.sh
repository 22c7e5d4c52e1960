#!/usr/bin/env bash
# Cross-builds the Windows programs with their tests on (the output file's fault sweep,
# output/windows_seam_test.cpp, with a GoogleTest built from Debian's sources) in build-win-seam,
# then runs that build's ctest under Wine. The release build, build-win, is not touched. Run
# from anywhere:
#   scripts/test-windows-seam.sh [extra ctest arguments]
# Needs cmake, libgtest-dev, g++-mingw-w64-x86-64 (its posix thread model compiler) and wine64.
# Wine's files go to build-win-seam/wine-prefix, so the home folder is neither used nor changed.
set -euo pipefail
cd "$(dirname "$0")/.."

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
for program in "$wine" "$wineserver"; do
  [ -x "$program" ] || { echo "$program is missing: apt-get install wine64" >&2; exit 1; }
done

build=build-win-seam
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix -DMKZWTK_BUILD_TESTS=ON \
  -DMKZWTK_WERROR=ON -DMKZWTK_STRICT_WARNINGS=ON
cmake --build "$build" -j2

# As in test-windows.sh: Wine's services inherit the standard streams of whatever starts them
# and keep them open, so a persistent server is started and the prefix made once with every
# stream on /dev/null; ctest's pipes then end when the test ends.
export WINEDEBUG=-all WINEPREFIX="$PWD/$build/wine-prefix"
mkdir -p "$WINEPREFIX"
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
"$wine" "$build/windows_seam_tests.exe" --gtest_list_tests </dev/null >/dev/null 2>&1 || true
ctest --test-dir "$build" --output-on-failure "$@"
