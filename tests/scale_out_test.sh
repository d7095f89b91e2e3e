#!/usr/bin/env bash
# The README's scaling-out recipes, run as written: a list split with `split -n l/4`, its shards
# checked by GNU parallel in one shared directory and, separately, each in a directory of its
# own. Both must find exactly what one run over the whole list finds, and the shards together
# must test every term of the list once.
#
# usage: scale_out_test.sh DMCHECK SOURCE_DIR
set -euo pipefail

dmcheck=$1
source_dir=$2

# Captured first: with pipefail, grep -q quitting early would fail the command feeding it.
parallel_version=$(parallel --version 2>/dev/null || true)
if ! grep -q 'GNU parallel' <<<"$parallel_version"; then
  echo "scale_out_test: GNU parallel is not installed; skipping"
  exit 77
fi

fail() {
  echo "scale_out_test: FAILED: $*" >&2
  exit 1
}

# same_or_fail WHAT EXPECTED_FILE ACTUAL_FILE
same_or_fail() {
  if ! cmp -s "$2" "$3"; then
    echo "scale_out_test: FAILED: $1 differ (expected < > actual):" >&2
    diff "$2" "$3" | head -40 >&2 || true
    exit 1
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=C

# The recipes call dmcheck by name, as a user who installed it would.
mkdir bin
ln -s "$dmcheck" bin/dmcheck
export PATH=$work/bin:$PATH

# The list: the shipped MM31 example (its four published factors among non-factors) and
# 3000 more terms of n = 31 with multipliers far below the smallest factor's (68745), shuffled
# by a fixed multiplicative hash so every run of the test splits the same list, plus a few
# blank lines, which are no terms.
{
  cat "$source_dir/examples/mm31.txt"
  awk 'BEGIN { for (k = 1000; k < 4000; ++k) printf "2*%d*(2^31-1)+1\n", k;
               for (i = 0; i < 5; ++i) print "" }'
} | awk '{ printf "%010d\t%s\n", (NR * 2654435761) % 4294967296, $0 }' | sort -n |
  cut -f 2- >list.txt

terms=$(grep -c '^2\*' list.txt)
[ "$terms" -eq 3164 ] || fail "the generated list holds $terms terms, not 3164"

# The reference: one run over the whole list.
mkdir whole
(cd whole && dmcheck ../list.txt >out.txt 2>err.txt) || fail "the whole-list run failed with status $?: $(cat whole/err.txt)"
[ -s whole/err.txt ] && fail "the whole-list run wrote to standard error: $(cat whole/err.txt)"
sort whole/dm_factors.txt >expected_finds.txt
printf 'Found factor 2*%s*(2^31-1)+1 of 2^(2^31-1)-1\n' 68745 20269004 56474845800 \
  41448832329225 | sort >published.txt
same_or_fail "the whole-list run's finds and MM31's published factors" published.txt \
  expected_finds.txt
grep -E '^(testing|Found factor) ' whole/out.txt >expected_lines.txt
[ "$(grep -c '^testing ' expected_lines.txt)" -eq "$terms" ] ||
  fail "the whole-list run printed $(grep -c '^testing ' expected_lines.txt) testing lines for $terms terms"

# split_list DIR: line-aligned shards of the list in DIR, which together are the list.
split_list() {
  mkdir "$1"
  (cd "$1" && split -n l/4 -d ../list.txt shard.)
  local shards=("$1"/*)
  [ ${#shards[@]} -eq 4 ] || fail "split made ${#shards[@]} shards, not 4: ${shards[*]}"
  cat "$1"/shard.* | cmp -s - list.txt || fail "the shards in $1 are not the list cut at line ends"
  local shard
  for shard in "$1"/shard.*; do
    [ -s "$shard" ] || fail "split made an empty shard $shard"
  done
}

# Recipe 1: every shard in one directory on a local disk, appending to one dm_factors.txt.
split_list shared
(cd shared && parallel -j 4 dmcheck -q -t 1 ::: shard.* >out.txt 2>err.txt) ||
  fail "parallel in one directory: $? shards failed:"$'\n'"$(cat shared/err.txt)$(tail -c 300 shared/out.txt)"
grep -q 'dmcheck:' shared/err.txt && fail "a shard in one directory complained: $(cat shared/err.txt)"
sort -u shared/dm_factors.txt >shared_finds.txt
same_or_fail "finds of the shards in one directory and of the whole list" expected_finds.txt \
  shared_finds.txt
# Every record arrived whole and once: the log holds exactly the finds, no torn or doubled lines.
sort shared/dm_factors.txt | cmp -s - shared_finds.txt ||
  fail "the shared dm_factors.txt holds doubled records: $(cat shared/dm_factors.txt)"
# The summaries have no line end, so parallel's blocks may run on from one; count them anywhere.
tested=$(grep -o '[0-9]* terms tested' shared/out.txt | awk '{ s += $1 } END { print s + 0 }')
summaries=$(grep -o 'checking completed' shared/out.txt | wc -l)
[ "$summaries" -eq 4 ] || fail "the shards in one directory printed $summaries summaries, not 4"
[ "$tested" -eq "$terms" ] || fail "the shards in one directory tested $tested terms, not $terms"

# Recipe 2: each shard in its own directory, as on a shared network file system, with every
# shard's output kept; the logs are concatenated afterwards.
split_list separate
(cd separate &&
  parallel -j 4 'mkdir -p run.{} && cd run.{} && dmcheck -t 1 ../{} > out.txt' ::: shard.* \
    2>err.txt) || fail "parallel in directories of their own: $? shards failed: $(cat separate/err.txt)"
grep -q 'dmcheck:' separate/err.txt && fail "a shard in its own directory complained: $(cat separate/err.txt)"
run_dirs=(separate/run.shard.*/)
[ ${#run_dirs[@]} -eq 4 ] || fail "the shards ran in ${#run_dirs[@]} directories, not 4"
(cd separate && cat run.shard.*/dm_factors.txt | sort -u) >separate_finds.txt
same_or_fail "finds of the shards in directories of their own and of the whole list" \
  expected_finds.txt separate_finds.txt
# In shard order the shards print exactly the whole run's testing and factor lines.
cat separate/run.shard.*/out.txt | grep -E '^(testing|Found factor) ' >separate_lines.txt || true
[ "$(grep -c '^testing ' separate_lines.txt)" -eq "$terms" ] ||
  fail "the shards printed $(grep -c '^testing ' separate_lines.txt) testing lines for $terms terms"
same_or_fail "testing and factor lines of the shards in order and of the whole list" \
  expected_lines.txt separate_lines.txt
for out in separate/run.shard.*/out.txt; do
  grep -q 'factors found$' <<<"$(tail -c 200 "$out")" || fail "$out does not end with a summary"
done

# Recipe 3: the README's GNU parallel line for a search, on a range with published factors
# (MM31's first two), against one whole search of the range.
recipe=$(awk '/^\*\*With GNU parallel\*\*, on one machine/ { found = 1; next }
              found && /^    parallel / { print substr($0, 5); exit }' "$source_dir/README.md")
[ -n "$recipe" ] || fail "no GNU parallel search line in the README"
recipe=${recipe// search 61 2e17 2.2e17 / search 31 1 3e7 }
grep -q ' search 31 1 3e7 ' <<<"$recipe" || fail "the README's search line does not search 61 2e17 2.2e17: $recipe"
mkdir search search_whole
(cd search_whole && dmcheck search 31 1 3e7 -q >out.txt) || fail "the whole search failed"
(cd search && eval "$recipe" 2>err.txt) || fail "the README's search recipe failed: $(cat search/err.txt)"
records=$(cat search/part.*/dm_results.jsonl)
[ "$(wc -l <<<"$records")" -eq 4 ] || fail "the parts wrote $(wc -l <<<"$records") records, not 4"
part_candidates=$(grep -o '"candidates":[0-9]*' <<<"$records" | cut -d: -f2 | awk '{ s += $1 } END { print s }')
whole_candidates=$(grep -o '"candidates":[0-9]*' search_whole/dm_results.jsonl | cut -d: -f2)
[ "$part_candidates" = "$whole_candidates" ] ||
  fail "the parts tested $part_candidates candidates, the whole search $whole_candidates"
(cd search && cat part.*/dm_factors.txt | sort -u) >search_finds.txt
sort -u search_whole/dm_factors.txt >search_expected.txt
same_or_fail "finds of the search's parts and of the whole search" search_expected.txt search_finds.txt
[ "$(wc -l <search_expected.txt)" -eq 2 ] || fail "the whole search found $(wc -l <search_expected.txt) factors, not 2"

echo "scale_out_test: $terms terms in 4 shards, both recipes find the $(wc -l <expected_finds.txt) factors of the whole list; the search recipe's 4 parts find the 2 of the whole range"
