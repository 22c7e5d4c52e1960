#!/usr/bin/env bash
# Builds the Linux tests and the Windows programs, then runs the portable end-to-end cases
# against mkzwtk.exe and zwtkinfo.exe under Wine. Run from anywhere:
#   scripts/test-windows.sh [extra e2e_tests arguments]
# Needs cmake, g++, libgtest-dev, g++-mingw-w64-x86-64 and wine64 (Debian's packages).
# Wine's files go to build-win/wine-prefix, so the home folder is neither used nor changed.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/wine.sh

cmake -S . -B build
cmake --build build -j2 --target e2e_tests
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DMKZWTK_BUILD_TESTS=OFF
cmake --build build-win -j2

# Wine turns the Unix command line into Windows' wide one through the locale: UTF-8, so the
# non-ASCII file names of the tests arrive as they were given.
export LC_ALL=C.UTF-8
start_wine "$PWD/build-win/wine-prefix" build-win/mkzwtk.exe
build/e2e_tests --binary=build-win/mkzwtk.exe --info-binary=build-win/zwtkinfo.exe \
  --launcher="$wine" --gtest_filter='ToolTest.*' "$@"
