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

source scripts/wine.sh

build=build-win-seam
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix -DMKZWTK_BUILD_TESTS=ON \
  -DMKZWTK_WERROR=ON -DMKZWTK_STRICT_WARNINGS=ON
cmake --build "$build" -j2

start_wine "$PWD/$build/wine-prefix" "$build/windows_seam_tests.exe" --gtest_list_tests
ctest --test-dir "$build" --output-on-failure "$@"
