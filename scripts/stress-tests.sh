#!/usr/bin/env bash
# Runs every test program of the test build on two pinned cores, two at once (each beside another
# test), three times, as a busy 2-core CI machine would, and lists the tests that failed.
# Usage: scripts/stress-tests.sh [cores]   (a taskset core list, 0,1 unless given; the build is not pinned)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-0,1}"
bash "$here/scripts/build.sh" test
cd "$here/build-test"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
log="$here/build-test/stress-tests.log"
started=$(date +%s)
set +e
taskset -c "$cores" ctest --repeat until-fail:3 -j2 --timeout 600 --output-on-failure >"$log" 2>&1
status=$?
set -e
took=$(( $(date +%s) - started ))
echo "stress-tests: cores $cores, each test up to 3 times, 2 at once, ${took} s; log: $log"
grep -E '^[0-9]+% tests passed' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "failed:"
  sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || tail -n 20 "$log"
  exit 1
fi
echo "failed: none"
