# The Windows build's own test, cross-built: the output file swept under faults in process
# (output/windows_seam_test.cpp), run under Wine. The other tests run a POSIX host's tools and
# are built by the host's build.
#
# GoogleTest is built here from Debian's sources (libgtest-dev ships them in /usr/src/googletest)
# with the cross compiler, linked statically like the tools. The test runs through
# CMAKE_CROSSCOMPILING_EMULATOR: by default wine64 with a prefix in the build folder, so the
# home folder is neither used nor changed. Included only when the tests are on: the release
# build (tests off) builds nothing of this.

# GoogleTest needs std::mutex, which the C++ library of the win32 thread model (Debian's default
# x86_64-w64-mingw32-g++) lacks: this build takes the posix one, x86_64-w64-mingw32-g++-posix.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <mutex>\nstd::mutex lock;\nint main() { return 0; }"
  MKZWTK_CXX_HAS_MUTEX)
if(NOT MKZWTK_CXX_HAS_MUTEX)
  message(WARNING "${CMAKE_CXX_COMPILER} has no std::mutex: the Windows tests are not built "
    "(configure a new build folder with -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix)")
  add_test(NAME windows_tests_need_posix_thread_model COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

set(MKZWTK_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH
  "GoogleTest's sources, built with the cross compiler for the Windows tests")
if(NOT EXISTS "${MKZWTK_GOOGLETEST_SOURCE}/googletest/CMakeLists.txt")
  message(WARNING "No GoogleTest sources in ${MKZWTK_GOOGLETEST_SOURCE} (apt-get install "
    "libgtest-dev): the Windows tests are not built")
  add_test(NAME googletest_sources_missing_install_libgtest_dev COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${MKZWTK_GOOGLETEST_SOURCE}/googletest" googletest EXCLUDE_FROM_ALL)
# Its headers are the system's, as an installed GoogleTest's are: the strict warnings are ours.
get_target_property(headers gtest INTERFACE_INCLUDE_DIRECTORIES)
set_target_properties(gtest PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${headers}")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(MKZWTK_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(MKZWTK_WINE64 NAMES wine64)
  if(MKZWTK_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix" ${MKZWTK_WINE64})
  endif()
endif()

add_executable(windows_seam_tests output/windows_seam_test.cpp)
target_link_libraries(windows_seam_tests PRIVATE zwtk_output zwtk_platform gtest mkzwtk_flags)
add_test(NAME windows_seam COMMAND windows_seam_tests)
set_tests_properties(windows_seam PROPERTIES TIMEOUT 900
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] ")
