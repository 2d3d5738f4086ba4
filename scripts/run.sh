#!/usr/bin/env bash
# Installs what is needed, builds the bot and runs it from the project folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -x "$here/build-bot/QuorvelBot" ]; then
  echo "Building QuorvelBot into build-bot/: the first build takes a while (10 to 15 minutes on 2 cores); later runs only rebuild what changed."
fi
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" bot QuorvelBot
cd "$here"
exec "$here/build-bot/QuorvelBot"
