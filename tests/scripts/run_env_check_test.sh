#!/usr/bin/env bash
# scripts/run.sh checks .env before it installs or builds anything: a missing .env is created from
# .env.example and every key the bot needs is named, with a non-zero status; a filled one builds.
# Usage: run_env_check_test.sh <source folder>
set -euo pipefail
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A project folder whose install, build and bot steps only leave marks.
proj="$work/proj"
mkdir -p "$proj/scripts" "$proj/build-bot"
cp "$src/scripts/run.sh" "$proj/scripts/run.sh"
cp "$src/.env.example" "$proj/.env.example"
printf '#!/usr/bin/env bash\ntouch "%s/installed"\n' "$work" > "$proj/scripts/install-deps.sh"
printf '#!/usr/bin/env bash\ntouch "%s/built"\n' "$work" > "$proj/scripts/build.sh"
printf '#!/usr/bin/env bash\ntouch "%s/ran"\n' "$work" > "$proj/build-bot/QuorvelBot"
chmod +x "$proj/build-bot/QuorvelBot"
clean_env=(env -u QUORVEL_USER_DATA_DIR -u QUORVEL_HOME -u TELEGRAM_TOKEN -u TELEGRAM_CHAT_ID -u BINANCE_API_KEY
           -u BINANCE_API_SECRET)

# 1. No .env: created from the example (owner only), every required key named, nothing built.
status=0
"${clean_env[@]}" bash "$proj/scripts/run.sh" > "$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a missing .env gave status 0"
cmp -s "$proj/.env" "$proj/.env.example" || fail ".env was not created from .env.example"
[ "$(stat -c %a "$proj/.env")" = "600" ] || fail ".env is not mode 600"
for key in TELEGRAM_TOKEN TELEGRAM_CHAT_ID BINANCE_API_KEY BINANCE_API_SECRET; do
  grep -q "^  $key\$" "$work/out" || fail "$key not named: $(cat "$work/out")"
done
[ ! -e "$work/installed" ] && [ ! -e "$work/built" ] || fail "it installed or built before the check"

# 2. One key still blank: only that key is named.
printf 'TELEGRAM_TOKEN=1:x\nTELEGRAM_CHAT_ID= 5 \nBINANCE_API_KEY=k\nBINANCE_API_SECRET=   \n' > "$proj/.env"
status=0
"${clean_env[@]}" bash "$proj/scripts/run.sh" > "$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a blank key gave status 0"
grep -q "^  BINANCE_API_SECRET\$" "$work/out" || fail "the blank key is not named"
! grep -q "^  TELEGRAM_TOKEN\$" "$work/out" || fail "a filled key is named"

# 3. The key from the environment, or all filled: the check passes and the build runs.
"${clean_env[@]}" BINANCE_API_SECRET=s bash "$proj/scripts/run.sh" > "$work/out" 2>&1 || fail "filled keys refused: $(cat "$work/out")"
[ -e "$work/built" ] && [ -e "$work/ran" ] || fail "the build or the bot did not run"

# 4. An overridden user data folder is where .env is looked for and created.
rm -f "$work/built"
status=0
"${clean_env[@]}" QUORVEL_USER_DATA_DIR="$work/data" bash "$proj/scripts/run.sh" > "$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] && [ -f "$work/data/.env" ] || fail "the user data folder's .env was not created"
[ ! -e "$work/built" ] || fail "it built with the user data folder's .env missing"
echo "run.sh .env check: ok"
