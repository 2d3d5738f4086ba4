#!/usr/bin/env bash
# Builds the parsers' fuzz targets with clang's libFuzzer (ASan + UBSan) in build-fuzz/ and runs
# them. Usage: scripts/fuzz.sh <target|all> [seconds per target, default 600]
# Targets: yaml_read yaml_roundtrip dotenv frame_csv kline_stream user_event bot_update.
# The grown corpus stays in build-fuzz/corpus/<target>/, findings go to build-fuzz/findings/;
# "all" runs QB_FUZZ_JOBS targets at a time (default 2). Replay a finding: build-fuzz/tests/fuzz/<target>_fuzz <file>
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
all=(yaml_read yaml_roundtrip dotenv frame_csv kline_stream user_event bot_update)
what="${1:?usage: scripts/fuzz.sh <target|all> [seconds]}"
secs="${2:-600}"
if [ "$what" = all ]; then targets=("${all[@]}"); else targets=("$what"); fi
dir="$here/build-fuzz"
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DQB_FUZZ=ON -DQB_UNITY=ON -DQB_ASIO_SEPARATE=ON \
    -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF -DQB_BUILD_LAUNCHER=OFF
fi
cmake --build "$dir" -j "${QB_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"
mkdir -p "$dir/findings" "$dir/logs"

run_one() {
  local t="$1"
  mkdir -p "$dir/corpus/$t"
  "$dir/tests/fuzz/${t}_fuzz" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/${t}-" "$dir/corpus/$t" "$here/tests/fuzz/corpus/$t" >"$dir/logs/$t.log" 2>&1
}

status=0
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "${QB_FUZZ_JOBS:-2}" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do
  echo "$t: $(grep -E '^(Done|stat::number_of_executed_units)' "$dir/logs/$t.log" | tr '\n' ' ')"
  grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$dir/logs/$t.log" | head -3 || true
done
exit "$status"
