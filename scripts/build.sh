#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [bot|release|test|tsan] [ninja targets...]
#   bot      build-bot/: the bot and the launcher, optimised, no debug info, unity units, precompiled headers, Asio compiled
#            once (scripts/run.sh builds and runs its QuorvelBot, scripts/launcher.sh its launcher, which starts that bot)
#   release  build/: everything optimised with debug info (benchmarks, the launcher, crash reports)
#   test     build-test/: everything with AddressSanitizer and UBSan, the computing libraries at -O1, the rest at -O0 (scripts/test.sh)
#   tsan     build-tsan/: the tests with ThreadSanitizer
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"; shift || true
case "$kind" in
  bot)     dir="$here/build-bot"; opts=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DQB_SANITIZE=OFF -DQB_UNITY=ON -DQB_PCH=ON -DQB_ASIO_SEPARATE=ON -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF -DQB_BUILD_LAUNCHER=ON -DQB_COLD_LAYER_OPTIONS=-O1 -DQB_NO_UNITY_LAYERS=platform/net -DQB_UNITY_WIDE=ON -DQB_GCC_LESS_GC=OFF) ;;
  release) dir="$here/build"; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=OFF) ;;
  test)    dir="$here/build-test"; opts=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DQB_SANITIZE=ON -DQB_TEST_OPTIONS=-O0 -DQB_COLD_LAYER_OPTIONS=-O0 -DQB_BENCH_OPTIONS=-O0 -DQB_MERGE_BENCH=ON -DQB_UNITY=ON -DQB_PCH=ON -DQB_ASIO_SEPARATE=ON -DQB_SHARED_LAYERS=ON) ;;
  tsan)    dir="$here/build-tsan"; opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DQB_TSAN=ON -DQB_LLD=OFF -DQB_MERGE_TESTS=OFF -DQB_UNITY=ON -DQB_ASIO_SEPARATE=ON -DQB_SHARED_LAYERS=ON -DQB_BUILD_BENCH=OFF -DQB_BUILD_LAUNCHER=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
jobs="${QB_JOBS:-$(nproc)}"
# The kind's settings as last applied to its folder: a folder configured by an older checkout gets
# the current ones (for example the launcher in build-bot/).
stamp="$dir/qb-build-options.txt"
wanted="$(printf '%s\n' "${opts[@]}")"
if [ ! -f "$dir/build.ninja" ]; then
  # 4 GB of memory per compile job: the compiler may keep its garbage longer (faster units); the bot
  # kind, a user's first build, stays within 2 GB a job.
  mem_kb="$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)"
  if [ "$kind" != bot ] && [ "${mem_kb:-0}" -ge $((jobs * 4 * 1024 * 1024)) ]; then opts+=(-DQB_GCC_LESS_GC=ON); fi
  cmake -S "$here" -B "$dir" -G Ninja "${opts[@]}"
  printf '%s\n' "$wanted" > "$stamp"
elif [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  cmake -S "$here" -B "$dir" "${opts[@]}"
  printf '%s\n' "$wanted" > "$stamp"
fi
cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
