#!/usr/bin/env bash
# The manual page renders without a single groff warning, documents every option that
# `dmcheck --help` lists, and names the engines that --help lists (the engine table's), in
# their order, under --engine and in the paragraph on each engine's Montgomery width.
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

# The engines as `dmcheck search --help` lists them under --engine, notes in parentheses
# left out: "auto (default), reference, scalar, ifma" gives auto reference scalar ifma.
engine_text=$("$dmcheck" search --help | sed -n '/^ *--engine NAME/,/^ *--/p' | sed '$d' |
  tr '\n' ' ')
[ -n "$engine_text" ] || fail "dmcheck search --help has no --engine entry"
mapfile -t help_engines < <(printf '%s\n' "$engine_text" |
  sed -e 's/^ *--engine NAME *arithmetic: //' -e 's/ ([^)]*)//g' -e 's/;.*$//' |
  tr -d ' ' | tr ',' '\n' | sed '/^$/d')
[ "${#help_engines[@]}" -ge 2 ] || fail "found only '${help_engines[*]}' as engines in --help"

# The page's --engine entry: an item (.TP, then .B NAME) for each engine, up to its .RE.
mapfile -t page_engines < <(sed -n '/^\.BI \\-\\-engine " NAME"/,/^\.RE/p' "$page" |
  sed -n '/^\.TP$/{n;s/^\.B \([a-z0-9]*\)$/\1/p}')
[ "${page_engines[*]}" = "${help_engines[*]}" ] ||
  fail "--engine in $page lists '${page_engines[*]}', dmcheck --help '${help_engines[*]}'"

# Every engine but auto has its width in the paragraph that verify's rule is in.
widths=$(printf '%s\n' "$text" | grep -m1 '^ *The width b must be the one' || true)
[ -n "$widths" ] || fail "$page has no paragraph on the engines' widths"
for engine in "${help_engines[@]:1}"; do
  grep -qE "(^|[^[:alnum:]-])$engine([^[:alnum:]-]|$)" <<<"$widths" ||
    fail "the paragraph on the widths in $page does not name engine $engine"
done

# Every mode that --help's usage lines name has its line in the SYNOPSIS and a section of
# its own (the list mode's is the page itself).
synopsis=$(printf '%s\n' "$text" | sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p')
mapfile -t help_modes < <("$dmcheck" --help | grep -oE '^ +dmcheck [a-z]+' | awk '{print $2}')
[ "${#help_modes[@]}" -ge 4 ] || fail "found only '${help_modes[*]}' as modes in dmcheck --help"
for mode in "${help_modes[@]}"; do
  grep -qE "dmcheck $mode( |$)" <<<"$synopsis" || fail "the SYNOPSIS of $page lacks dmcheck $mode"
  section=$(printf '%s' "$mode" | tr '[:lower:]' '[:upper:]')
  grep -qx "$section" <<<"$text" || fail "$page has no section $section for dmcheck $mode"
done

echo "manpage_test: $page renders cleanly, documents ${long_options[*]} ${short_options[*]}, and engines ${help_engines[*]}"
