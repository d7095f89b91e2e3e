#!/usr/bin/env bash
# The objects compiled for an instruction set beyond the x86-64 base (AVX-512, BMI2/ADX) define
# no external symbol but their entry points. Any other one, weak or global (an inline function,
# a template instance, a standard-library helper), is a copy in that instruction set which the
# linker may pick for the whole program, where it would crash on a CPU without it. Unoptimised
# builds emit such copies for every inline call, so this runs in every build type.
#
# usage: isa_symbols_test.sh NM ENTRY... -- OBJECT...
#   ENTRY: an allowed symbol, demangled as c++filt prints it (e.g. "dmcheck::ifma_kernel()")
set -euo pipefail

nm=$1
shift
allowed=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  allowed+=("$1")
  shift
done
[ $# -gt 0 ] || { echo "isa_symbols_test: usage: NM ENTRY... -- OBJECT..." >&2; exit 2; }
shift
[ $# -gt 0 ] || { echo "isa_symbols_test: FAILED: no object files given" >&2; exit 1; }

is_allowed() {
  local entry
  for entry in "${allowed[@]}"; do [ "$1" = "$entry" ] && return 0; done
  return 1
}

failed=0
for object in "$@"; do
  [ -s "$object" ] || { echo "isa_symbols_test: FAILED: $object is missing or empty" >&2; exit 1; }
  listing=$("$nm" --defined-only "$object") || { echo "isa_symbols_test: FAILED: $nm $object" >&2; exit 1; }
  entries=0
  # Upper-case types are external (T, W, V, D, B, R, ...); u is a GNU unique global.
  while read -r type name; do
    demangled=$(c++filt "$name")
    if is_allowed "$demangled"; then
      entries=$((entries + 1))
    else
      echo "isa_symbols_test: FAILED: $(basename "$object") defines $type $demangled" >&2
      failed=1
    fi
  done < <(printf '%s\n' "$listing" | awk 'NF == 3 && $2 ~ /^[A-Zu]$/ { print $2, $3 }')
  if [ "$entries" -eq 0 ]; then
    echo "isa_symbols_test: FAILED: $(basename "$object") defines none of the entry points" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "isa_symbols_test: $# objects define only their entry points"
