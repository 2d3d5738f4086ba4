#!/usr/bin/env bash
# Installs what is needed, builds the bot and runs it from the project folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# .env first, before the long build: the bot does not start without these keys.
# The list is the "Required for a start:" line of .env.example, which the launcher and the README follow too.
read -r -a required_keys <<<"$(sed -n 's/^# Required for a start:[[:space:]]*//p' "$here/.env.example" | head -n 1)"
data_dir="${QUORVEL_USER_DATA_DIR:-}"
[ -n "${data_dir// /}" ] || data_dir="${QUORVEL_HOME:-}"
[ -n "${data_dir// /}" ] || data_dir="$here"
env_file="$data_dir/.env"
if [ ! -f "$env_file" ] && [ -f "$here/.env.example" ]; then
  mkdir -p "$data_dir"
  (umask 077 && cp "$here/.env.example" "$env_file")
  echo "Created $env_file from .env.example." >&2
fi
missing=()
for key in "${required_keys[@]}"; do
  value="${!key:-}"
  if [ -z "${value// /}" ] && [ -f "$env_file" ]; then
    value="$(sed -n "s/^[[:space:]]*$key[[:space:]]*=[[:space:]]*//p" "$env_file" | tail -n 1 | tr -d '[:space:]')"
  fi
  [ -n "$value" ] || missing+=("$key")
done
if [ "${#missing[@]}" -gt 0 ]; then
  {
    echo "Fill in these keys in $env_file before the first run (nothing was built):"
    printf '  %s\n' "${missing[@]}"
    echo "LOG_BOT_TOKEN and LOG_CHAT_ID are optional (the Telegram log channel)."
  } >&2
  exit 1
fi

if [ ! -x "$here/build-bot/QuorvelBot" ]; then
  echo "Building QuorvelBot into build-bot/: the first build takes a while (7 to 11 minutes on 2 cores, up to 1.3 GB of memory per compile job); later runs only rebuild what changed."
fi
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" bot QuorvelBot
cd "$here"
exec "$here/build-bot/QuorvelBot"
