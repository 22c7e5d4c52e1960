#!/usr/bin/env bash
# Prints why each skipped test was skipped, after ctest's summary: ctest itself names a skipped
# test but keeps its output, which holds the reason, in its log only. ctest runs this after
# every run (CTEST_CUSTOM_POST_TEST, written into the build folder by CMakeLists.txt):
#
#   tests/skip_reasons.sh BUILD/Testing/Temporary/LastTest.log
#
# A test says why it skipped in its output in one of two ways:
#   GoogleTest   GTEST_SKIP() << "reason": "FILE:LINE: Skipped", the reason, "[  SKIPPED ] ...";
#   scripts      a line "SKIPPED: reason", then exit status 77.
# Prints nothing when no test skipped (or there is no log), and always exits 0: a report of
# reasons must never turn a run into a failure.
log=${1:?usage: skip_reasons.sh LASTTEST_LOG}
# ctest shows what its post-test command prints on standard error only (unless verbose).
exec >&2
# While ctest runs, and so when it calls this, the log it is writing is LOG.tmp; LOG is the one
# before, renamed into place once ctest ends.
[ -r "$log.tmp" ] && log=$log.tmp
[ -r "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    /^Output:$/ { output = 1; reason = ""; skipped = 0; failed = 0; grab = 0; getline; next }
    output && /^<end of output>$/ {
        output = 0
        if (skipped && !failed) {
            if (!shown++) print "Skipped tests, and why:"
            print "  " name ": " (reason == "" ? "(no reason given)" : reason)
        }
        next
    }
    !output { next }
    /^\[  FAILED  \] / { failed = 1 }
    /^SKIPPED: / { skipped = 1; reason = substr($0, 10); next }
    /: Skipped$/ { grab = 1; next }
    grab && /^Google Test trace:$/ { grab = 0; skipped = 1; next }
    /^\[  SKIPPED \] / { grab = 0; skipped = 1; next }
    grab && NF { line = $0; sub(/^[ \t]+/, "", line); reason = reason (reason == "" ? "" : " ") line }
' "$log"
exit 0
