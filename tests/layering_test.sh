#!/usr/bin/env bash
# The folders of src/ depend one way: a file includes only from its own folder and from the
# folders before it in this order (as the README's "How the code is organised" lists them).
# Usage: layering_test.sh SRC_DIR
set -euo pipefail
src=$1
order=(common input device engines sieve records run modes app)
rank() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
status=0
for file in "$src"/*/*.cpp "$src"/*/*.hpp; do
  folder=$(basename "$(dirname "$file")")
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "$file: folder '$folder' has no place in the order" >&2
    status=1
    continue
  fi
  while IFS= read -r included; do
    target=${included%%/*}
    [ "$target" = "$folder" ] && continue
    theirs=$(rank "$target")
    if [ "$theirs" -lt 0 ] || [ "$theirs" -ge "$own" ]; then
      echo "$file includes $included: '$target' is not below '$folder'" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\([a-z_]*\/[a-z_0-9]*\.hpp\)".*/\1/p' "$file")
done
exit $status
