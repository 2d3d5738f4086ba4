#!/usr/bin/env bash
# After scripts/run.sh has built the bot, scripts/launcher.sh builds the launcher in the same folder
# (build-bot/): no object of the bot compiles again, and the launcher starts that folder's bot; the
# same holds for a build-bot/ configured before it had the launcher. The compiler and the linker are
# stand-ins that only write their outputs, so the check costs the configures, not a build.
# Usage: launcher_build_reuse_test.sh <source folder>
set -euo pipefail
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A copy of the project: its files linked, its scripts copied, the package install a no-op.
proj="$work/proj"
mkdir -p "$proj/scripts"
for f in "$src"/* "$src"/.env.example; do
  case "$(basename "$f")" in build* | scripts) continue ;; esac
  ln -s "$f" "$proj/$(basename "$f")"
done
cp "$src/scripts/run.sh" "$src/scripts/build.sh" "$src/scripts/launcher.sh" "$proj/scripts/"
printf '#!/usr/bin/env bash\n' > "$proj/scripts/install-deps.sh"

# Writes the -o output (a program that exits 0) and the -MF dependency file; logs the output.
# CMake's own compile checks get the real compiler.
cat > "$work/cc" <<'STANDIN'
#!/usr/bin/env bash
case "$PWD" in */CMakeFiles/CMakeScratch/* | */CMakeFiles/CMakeTmp*) exec "$@" ;; esac
out="" dep="" prev=""
for a in "$@"; do
  case "$prev" in -o) out="$a" ;; -MF) dep="$a" ;; esac
  prev="$a"
done
[ -n "$out" ] || exit 0
mkdir -p "$(dirname "$out")"
printf '#!/bin/sh\nexit 0\n' > "$out" && chmod +x "$out"
[ -z "$dep" ] || printf '%s:\n' "$out" > "$dep"
echo "$out" >> "$QB_STANDIN_LOG"
STANDIN
chmod +x "$work/cc"
run() {  # run <log> <script>
  env -u QUORVEL_USER_DATA_DIR -u QUORVEL_HOME -u CCACHE_DISABLE CMAKE_CXX_COMPILER_LAUNCHER="$work/cc" \
    CMAKE_C_COMPILER_LAUNCHER="$work/cc" CMAKE_CXX_LINKER_LAUNCHER="$work/cc" CMAKE_C_LINKER_LAUNCHER="$work/cc" \
    QB_STANDIN_LOG="$1" QB_JOBS=2 TELEGRAM_TOKEN=1:x TELEGRAM_CHAT_ID=5 BINANCE_API_KEY=k BINANCE_API_SECRET=s \
    bash "$proj/scripts/$2" > "$work/out" 2>&1 || fail "$2: $(tail -n 20 "$work/out")"
}
# Every output of the launcher command is the launcher's own.
only_launcher() {  # only_launcher <log>
  [ -s "$1" ] || fail "the launcher command built nothing"
  grep -q '^launcher/launcher$' "$1" || fail "the launcher was not linked: $(cat "$1")"
  if grep -v '^launcher/' "$1"; then fail "the launcher command built the bot's outputs above again"; fi
}

# 1. run.sh builds the bot, then the launcher command only the launcher.
run "$work/bot.log" run.sh
grep -q '^QuorvelBot$' "$work/bot.log" || fail "run.sh did not link build-bot/QuorvelBot"
grep -q '^CMakeFiles/qb_trading.dir/' "$work/bot.log" || fail "run.sh compiled no bot layer"
run "$work/launcher.log" launcher.sh
only_launcher "$work/launcher.log"
# The launcher's bot is build-bot/QuorvelBot.
grep -q "QB_DEV_BOT_PROGRAM=[^ ]*$proj/build-bot/QuorvelBot" "$proj/build-bot/compile_commands.json" ||
  fail "the launcher does not start $proj/build-bot/QuorvelBot"

# 2. A build-bot/ configured by an older checkout, without the launcher: the same.
cmake -S "$proj" -B "$proj/build-bot" -DQB_BUILD_LAUNCHER=OFF > "$work/out" 2>&1 || fail "reconfigure: $(tail "$work/out")"
rm -rf "$proj/build-bot/qb-build-options.txt" "$proj/build-bot/launcher"
run "$work/old.log" launcher.sh
only_launcher "$work/old.log"
echo "launcher build reuse: ok"
