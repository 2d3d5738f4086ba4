#!/usr/bin/env bash
# Runs scripts/check_layers.sh on small made-up trees: downward includes pass, an include that
# reaches upwards (or leaves the layers, or climbs a floor inside one) fails with its file, line and
# layers or floors named.
set -uo pipefail
project="$1"
check="$project/scripts/check_layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <name> <exit code> <text the output must hold> -- then files as path=line pairs
expect() {
  local name=$1 code=$2 want=$3; shift 3
  local tree="$work/$name"
  mkdir -p "$tree/cmake" && cp "$project/cmake/layers.txt" "$project/cmake/floors.txt" "$tree/cmake/"
  for entry in "$@"; do
    mkdir -p "$tree/$(dirname "${entry%%=*}")"
    printf '%s\n' "${entry#*=}" >> "$tree/${entry%%=*}"
  done
  local out rc
  out=$(bash "$check" "$tree" 2>&1); rc=$?
  if [ "$rc" -ne "$code" ] || ! grep -qF -- "$want" <<<"$out"; then
    printf 'FAILED %s: exit %s (wanted %s), output:\n%s\n' "$name" "$rc" "$code" "$out"
    failures=$((failures + 1))
  fi
}

expect downward 0 "no include reaches upwards" \
  'src/config/config.cpp=#include "runtime/i18n.hpp"' \
  'src/config/config.cpp=#include "platform/base/json.hpp"' \
  'src/config/config.cpp=#include "config/config.hpp"' \
  'src/market/client.cpp=#include "client.hpp"'
expect upward 1 'src/runtime/i18n.cpp:2: includes "config/config.hpp" (layer config) from layer runtime below it' \
  'src/runtime/i18n.cpp=#include "runtime/i18n.hpp"' \
  'src/runtime/i18n.cpp=#include "config/config.hpp"'
expect platform_order 1 'includes "platform/net/http_client.hpp" (layer platform/net) from layer platform/base below it' \
  'src/platform/base/async.hpp=  #  include "platform/net/http_client.hpp"'
expect unknown_folder 1 'src/strategies/x.cpp: folder not in cmake/layers.txt' \
  'src/strategies/x.cpp=#include "platform/base/json.hpp"'
expect outside_layers 1 'includes "core/client.hpp", which is in no layer folder' \
  'src/market/x.cpp=#include "core/client.hpp"'
expect launcher_ceiling 1 'includes "market/client.hpp" (layer market) from layer launcher below it' \
  'launcher/main_window.cpp=#include "config/config.hpp"' \
  'launcher/main_window.cpp=#include "market/client.hpp"'
# Inside the trading layer the notices sit below the entry; files directly in trading/ are not ranked.
expect floor_downward 0 "no include reaches upwards" \
  'src/trading/entry/entry_executor.hpp=#include "trading/notices/entry_notices.hpp"' \
  'src/trading/notices/entry_notices.hpp=#include "trading/entry_work.hpp"' \
  'src/trading/lifecycle/close_finalizer.cpp=#include "trading/reconcile/reconciler.hpp"' \
  'src/trading/order_manager.cpp=#include "trading/reconcile/reconciler.hpp"'
expect floor_upward 1 'src/trading/notices/entry_notices.hpp:2: includes "trading/entry/entry_work.hpp" (floor trading/entry) from floor trading/notices below it' \
  'src/trading/notices/entry_notices.hpp=#include "platform/base/json.hpp"' \
  'src/trading/notices/entry_notices.hpp=#include "trading/entry/entry_work.hpp"'

if [ "$failures" -eq 0 ]; then echo "layering check: all cases behave"; fi
exit $((failures > 0))
