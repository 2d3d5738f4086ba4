#!/usr/bin/env bash
# A case over the time limit stops its program, naming the case; the cases before it still ran.
set -uo pipefail
probe="$1"
out="$(QB_TEST_CASE_TIMEOUT=1 "$probe" 2>&1)"
rc=$?
fail() { echo "$1"; echo "--- probe output (status $rc):"; echo "$out"; exit 1; }
[ "$rc" -ne 0 ] || fail "the probe ended with status 0"
grep -q '\[       OK \] CaseWatchdogProbe.Quick' <<<"$out" || fail "the quick case did not pass first"
grep -q 'CaseWatchdogProbe.NeverEnds: still running after 1 s, the limit of a case' <<<"$out" ||
  fail "no message naming the case over the limit"
echo "the case over the limit stopped the program"
