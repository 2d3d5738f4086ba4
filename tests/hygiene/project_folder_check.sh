#!/usr/bin/env bash
# Lists what lies in the project folder (build folders and .git aside) before the tests run and
# compares it afterwards: a test that writes into the project folder makes the comparison fail.
# Usage: project_folder_check.sh before|after <project folder> <list file>
set -euo pipefail
mode="$1"
src="$2"
list="$3"
snapshot() {
  (cd "$src" && find . -mindepth 1 \( -path ./.git -o -path './build*' -o -path ./.cache \) -prune -o -print |
    LC_ALL=C sort)
}
case "$mode" in
  before) snapshot > "$list" ;;
  after)
    if ! diff "$list" <(snapshot) > "$list.diff"; then
      echo "The tests changed the project folder ($src):"
      grep '^[<>]' "$list.diff" | sed -e 's/^>/  added:/' -e 's/^</  removed:/'
      exit 1
    fi
    ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
