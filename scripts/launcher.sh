#!/usr/bin/env bash
# Builds the launcher into build-bot/ beside the bot scripts/run.sh builds (the same settings, so
# after a first run only the launcher's own sources compile) and opens it; it starts build-bot/QuorvelBot.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" bot launcher QuorvelBot
cd "$here"
exec "$here/build-bot/launcher/launcher" "$@"
