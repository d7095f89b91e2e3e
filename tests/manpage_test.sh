#!/usr/bin/env bash
# The manual page renders without a single groff warning, and documents every option that
# `dmcheck --help` lists.
#
# usage: manpage_test.sh DMCHECK SOURCE_DIR
set -euo pipefail

dmcheck=$1
page=$2/docs/dmcheck.1

if ! command -v groff >/dev/null 2>&1; then
  echo "manpage_test: groff is not installed; skipping"
  exit 77
fi

fail() {
  echo "manpage_test: FAILED: $*" >&2
  exit 1
}

[ -f "$page" ] || fail "$page does not exist"

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null) || fail "groff failed on $page"
[ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"

# The page as a reader sees it, one paragraph a line (no breaks inside an option's name),
# with groff's typographic hyphens and minus signs read as the ASCII ones a user types.
text=$(groff -man -Tutf8 -rLL=10000n -P-c "$page" 2>/dev/null |
  sed -e 's/.\x08//g' -e 's/\xe2\x88\x92/-/g' -e 's/\xe2\x80\x90/-/g')
options_section=$(printf '%s\n' "$text" | sed -n '/^OPTIONS$/,/^[A-Z][A-Z ]*$/p')
[ -n "$options_section" ] || fail "the page has no OPTIONS section"

help=$("$dmcheck" --help && "$dmcheck" search --help) || fail "dmcheck --help failed"
mapfile -t long_options < <(printf '%s\n' "$help" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
mapfile -t short_options < <(printf '%s\n' "$help" | grep -oE '^ +-[a-zA-Z],' | tr -d ' ,')
[ "${#long_options[@]}" -ge 5 ] ||
  fail "found only ${#long_options[@]} long options in dmcheck --help: ${long_options[*]}"

missing=()
for option in "${long_options[@]}" "${short_options[@]}"; do
  # The option as a word of its own: --progress must not be found inside --no-progress.
  # (A here-string: with pipefail, grep -q quitting early would fail the printf feeding it.)
  grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" <<<"$options_section" ||
    missing+=("$option")
done
[ ${#missing[@]} -eq 0 ] || fail "the OPTIONS section of $page lacks ${missing[*]}"

echo "manpage_test: $page renders cleanly and documents ${long_options[*]} ${short_options[*]}"
