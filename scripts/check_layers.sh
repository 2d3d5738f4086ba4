#!/usr/bin/env bash
# Layering check: a source file under src/ may include headers of its own folder and of the
# folders below it in cmake/layers.txt, never of a folder above; inside a layer, a sub-folder ranked
# in cmake/floors.txt may include its own floor and those below it. The launcher may use the layers
# up to diagnostics. Usage: scripts/check_layers.sh [project folder]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
layers=$(grep -Ev '^[[:space:]]*(#|$)' cmake/layers.txt)
floors=""
if [ -f cmake/floors.txt ]; then floors=$(grep -Ev '^[[:space:]]*(#|$)' cmake/floors.txt || true); fi

files=$( { find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \);
           if [ -d launcher ]; then find launcher -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \); fi; } | sort)
[ -n "$files" ] || { echo "layering: no source files under $root/src" >&2; exit 1; }

# Every quoted include as "file<TAB>line<TAB>header"; awk ranks both sides.
# shellcheck disable=SC2086
grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' $files /dev/null \
  | sed -E 's/^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1\t\2\t\3/' \
  | awk -F'\t' -v layers="$layers" -v floors="$floors" -v nfiles="$(echo "$files" | wc -l)" '
    BEGIN {
      n = split(layers, l, "\n")
      for (i = 1; i <= n; i++) rank[l[i]] = i
      launcher_ceiling = rank["diagnostics"]
      nf = split(floors, fl, "\n")
      for (i = 1; i <= nf; i++) { m = split(fl[i], fw, " "); for (j = 1; j <= m; j++) floor_rank[fw[j]] = i }
      bad = 0; checked = 0
    }
    # The layer folder of a path below src/: the longest listed prefix.
    function layer_of(path,   parts, k, p, best) {
      k = split(path, parts, "/"); p = ""; best = ""
      for (i2 = 1; i2 < k; i2++) {
        p = (p == "" ? parts[i2] : p "/" parts[i2])
        if (p in rank) best = p
      }
      return best
    }
    # The ranked sub-folder of a path below src/: the longest listed prefix in cmake/floors.txt.
    function floor_of(path,   parts, k, p, best, j) {
      k = split(path, parts, "/"); p = ""; best = ""
      for (j = 1; j < k; j++) {
        p = (p == "" ? parts[j] : p "/" parts[j])
        if (p in floor_rank) best = p
      }
      return best
    }
    {
      file = $1; line = $2; header = $3
      if (file ~ /^launcher\//) { own = "launcher"; own_rank = launcher_ceiling }
      else {
        own = layer_of(substr(file, 5))
        if (own == "") { printf "%s: folder not in cmake/layers.txt\n", file; bad++; next }
        own_rank = rank[own]
      }
      if (header !~ /\//) next               # a header beside the file
      target = layer_of(header)
      if (target == "") {
        if (own == "launcher" && header ~ /^launcher\//) next
        printf "%s:%s: includes \"%s\", which is in no layer folder\n", file, line, header; bad++; next
      }
      checked++
      if (rank[target] > own_rank) {
        printf "%s:%s: includes \"%s\" (layer %s) from layer %s below it\n", file, line, header, target, own
        bad++
      } else if (target == own && own != "launcher") {
        own_floor = floor_of(substr(file, 5)); target_floor = floor_of(header)
        if (own_floor != "" && target_floor != "" && floor_rank[target_floor] > floor_rank[own_floor]) {
          printf "%s:%s: includes \"%s\" (floor %s) from floor %s below it\n", file, line, header, target_floor, own_floor
          bad++
        }
      }
    }
    END {
      if (bad) { printf "layering: %d include(s) reach upwards or outside the layers\n", bad; exit 1 }
      printf "layering: %d files, %d includes of layer folders checked; no include reaches upwards\n", nfiles, checked
    }'
