#!/usr/bin/env bash
# Tests tests/skip_reasons.sh on a ctest log written as ctest writes it: a GoogleTest case and a
# script that skipped (with their reasons), a case that passed, a case that failed after printing
# a skip-like line; and that the log being written (LastTest.log.tmp) wins over the previous
# run's LastTest.log. Exit status 0 when the reasons shown are exactly the expected ones.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/skip-reasons-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

entry() {  # entry N NAME OUTPUT: one test's record in ctest's log
    printf '%s/4 Testing: %s\n%s/4 Test: %s\nCommand: "x"\nDirectory: /x\n' "$1" "$2" "$1" "$2"
    printf '"%s" start time: Dec 12 23:09 UTC\nOutput:\n' "$2"
    printf -- '----------------------------------------------------------\n'
    printf '%s\n<end of output>\nTest time =   0.01 sec\n' "$3"
    printf -- '----------------------------------------------------------\nTest Passed.\n\n'
}
{
    entry 1 Fixture.Skipped "$(printf '%s\n' 'Running main() from gtest_main.cc' \
        '[ RUN      ] Fixture.Skipped' './tests/x_test.cpp:12: Skipped' 'needs root,' \
        '  and a loop device' 'Google Test trace:' './tests/x_test.cpp:10: a trace' '' \
        '[  SKIPPED ] Fixture.Skipped (0 ms)')"
    entry 2 script_skipped "$(printf '%s\n' 'checking' 'SKIPPED: strace is not installed')"
    entry 3 Fixture.Passed "$(printf '%s\n' '[ RUN      ] Fixture.Passed' '[       OK ] Fixture.Passed')"
    entry 4 Fixture.Failed "$(printf '%s\n' 'SKIPPED: not really' '[  FAILED  ] Fixture.Failed')"
} >"$work/LastTest.log.tmp"
entry 1 Old.Skipped 'SKIPPED: from the run before' >"$work/LastTest.log"

expected='Skipped tests, and why:
  Fixture.Skipped: needs root, and a loop device
  script_skipped: strace is not installed'
got=$(bash "$here/skip_reasons.sh" "$work/LastTest.log" 2>&1)
status=$?
failed=0
if [ "$got" != "$expected" ] || [ "$status" -ne 0 ]; then
    printf 'expected (status 0):\n%s\ngot (status %s):\n%s\n' "$expected" "$status" "$got"
    failed=1
fi
# Once ctest has ended, only LastTest.log is left; with no log at all, nothing and status 0.
rm "$work/LastTest.log.tmp"
got=$(bash "$here/skip_reasons.sh" "$work/LastTest.log" 2>&1)
if [ "$got" != $'Skipped tests, and why:\n  Old.Skipped: from the run before' ]; then
    printf 'from LastTest.log alone, got:\n%s\n' "$got"
    failed=1
fi
rm "$work/LastTest.log"
got=$(bash "$here/skip_reasons.sh" "$work/LastTest.log" 2>&1) && [ -z "$got" ] ||
    { printf 'with no log, got:\n%s\n' "$got"; failed=1; }
exit "$failed"
