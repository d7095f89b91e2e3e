#!/usr/bin/env bash
# The README's Slurm job-array recipe on a real Slurm: a one-node cluster of the test's own
# (tests/slurm_cluster.sh) runs the recipe's job script, as the README prints it, on a split
# list, and the shards must find exactly what one run over the whole list finds and test every
# term once; then the array's tasks are stopped mid-run with SIGTERM, as at a time limit, and
# the resume commands they print complete the shards with the same results. The search-mode
# cases run where `dmcheck search` exists. Where no cluster can be started (not root, Slurm or
# munge missing, daemons that do not come up) the test says why and exits 77.
#
# usage: slurm_test.sh DMCHECK SOURCE_DIR
set -euo pipefail

# Absolute: the jobs and the recipes run in directories of their own.
dmcheck=$(realpath "$1")
source_dir=$(realpath "$2")
cluster_name=slurm_test
# shellcheck source=tests/slurm_cluster.sh
. "$(dirname "${BASH_SOURCE[0]}")/slurm_cluster.sh"
export LC_ALL=C

fail() { cluster_fail "$@"; }

# same_or_fail WHAT EXPECTED_FILE ACTUAL_FILE
same_or_fail() {
  if ! cmp -s "$2" "$3"; then
    echo "slurm_test: FAILED: $1 differ (expected < > actual):" >&2
    diff "$2" "$3" | head -40 >&2 || true
    exit 1
  fi
}

# readme_job_script MARKER FILE: writes to FILE the README's job script (the indented block
# that starts with `#!/bin/bash`) in the paragraph that starts with MARKER.
readme_job_script() {
  awk -v marker="$1" '
    index($0, marker) == 1 { found = 1; next }
    found && $0 == "    #!/bin/bash" { in_block = 1 }
    in_block && !/^    / { exit }
    in_block { print substr($0, 5) }' "$source_dir/README.md" >"$2"
  grep -q '^#SBATCH --array=' "$2" ||
    fail "no job script with an #SBATCH --array line after '$1' in $source_dir/README.md"
}

# cat_logs DIR_GLOB...: the factor logs in the directories given, those that have one (a
# directory whose run found nothing has none).
cat_logs() {
  local dir
  for dir in "$@"; do
    [ -f "$dir/dm_factors.txt" ] && cat "$dir/dm_factors.txt"
  done
  return 0
}

# summary_count FILE: the count of the last "... N terms tested" in FILE.
summary_count() {
  grep -o '[0-9]* terms tested' "$1" | tail -n 1 | awk '{ print $1 }'
}

# split_list LIST DIR: the README's split, 4 line-aligned shards of LIST in DIR.
split_list() {
  (cd "$2" && split -n l/4 -d "$1" shard.)
  local shards=("$2"/shard.*)
  [ ${#shards[@]} -eq 4 ] || fail "split made ${#shards[@]} shards, not 4: ${shards[*]}"
  cat "$2"/shard.* | cmp -s - "$1" || fail "the shards in $2 are not $1 cut at line ends"
}

# run_whole LIST DIR [OPTIONS...]: one run over LIST in DIR, the reference for a case.
run_whole() {
  local list=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  (cd "$dir" && dmcheck "$@" "$list" >out.txt 2>err.txt) ||
    fail "the whole-list run in $dir failed with status $?: $(cat "$dir/err.txt")"
  [ -s "$dir/err.txt" ] && fail "the whole-list run wrote to standard error: $(cat "$dir/err.txt")"
  grep -E '^(testing|Found factor) ' "$dir/out.txt" >"$dir/lines.txt" || true
}

# Task CPUs: the README asks for 8 a task; four tasks share this one node, so each gets a
# quarter of it, at most 8.
cpus=$(($(nproc) / 4))
((cpus < 1)) && cpus=1
((cpus > 8)) && cpus=8

# Case 1: the README's recipe as printed, on a list with MM31's published factors, its array
# sized for 4 shards. Every task completes, the logs together hold exactly the whole run's
# finds, and the shards print, in order, exactly the whole run's testing and factor lines.
case_list_array() {
  local dir=$work/list terms tested=0 out
  mkdir "$dir"
  # The shipped MM31 example (its four published factors among non-factors) and 3000 more
  # terms of n = 31, shuffled by a fixed multiplicative hash so that every factor's shard is
  # the same on every run.
  {
    cat "$source_dir/examples/mm31.txt"
    awk 'BEGIN { for (k = 1000; k < 4000; ++k) printf "2*%d*(2^31-1)+1\n", k }'
  } | awk '{ printf "%010d\t%s\n", (NR * 2654435761) % 4294967296, $0 }' | sort -n |
    cut -f 2- >"$dir/list.txt"
  terms=$(grep -c '^2\*' "$dir/list.txt")
  run_whole "$dir/list.txt" "$dir/whole"
  sort "$dir/whole/dm_factors.txt" >"$dir/expected_finds.txt"
  printf 'Found factor 2*%s*(2^31-1)+1 of 2^(2^31-1)-1\n' 68745 20269004 56474845800 \
    41448832329225 | sort >"$dir/published.txt"
  same_or_fail "the whole-list run's finds and MM31's published factors" "$dir/published.txt" \
    "$dir/expected_finds.txt"

  split_list "$dir/list.txt" "$dir"
  readme_job_script '**As a Slurm job array**' "$dir/job.sh"
  job_script_set "$dir/job.sh" cpus-per-task "$cpus"
  array_run "$dir" 4 "$dir/job.sh"
  array_expect_states COMPLETED 0

  local outs=("$dir"/slurm-"$array_job_id"_*.out)
  [ ${#outs[@]} -eq 4 ] && [ -f "${outs[0]}" ] || fail "the tasks left ${outs[*]}, not 4 slurm-*.out"
  for out in "${outs[@]}"; do
    [ -s "$out" ] && fail "$(basename "$out") is not empty: $(head -c 2000 "$out")"
  done
  # The README's command for the set of finds.
  (cd "$dir" && cat run.shard.*/dm_factors.txt | sort -u) >"$dir/array_finds.txt"
  same_or_fail "finds of the job array and of the whole list" "$dir/expected_finds.txt" \
    "$dir/array_finds.txt"
  cat "$dir"/run.shard.*/out.txt | grep -E '^(testing|Found factor) ' >"$dir/array_lines.txt" || true
  same_or_fail "testing and factor lines of the tasks in order and of the whole list" \
    "$dir/whole/lines.txt" "$dir/array_lines.txt"
  for out in "$dir"/run.shard.*/out.txt; do
    tail -c 200 "$out" | grep -q 'factors found$' || fail "$out does not end with a summary"
    tested=$((tested + $(summary_count "$out")))
  done
  [ "$tested" -eq "$terms" ] || fail "the tasks' summaries count $tested terms, not $terms"
  cluster_log "README job array: 4 tasks tested $tested terms and found the" \
    "$(wc -l <"$dir/expected_finds.txt") factors of the whole list"
}

# Case 2: the same script, its tasks stopped by SIGTERM mid-run as at a time limit. Each task
# must end with 143 and a resume command in its slurm-*.out; run in the shard's directory with
# the script's options, appended to out.txt, as the README says, the commands complete the
# shards: every term tested exactly once, in order, with the whole run's results (which the
# fastest engine gives). The tasks run the reference engine at n = 607 on one CPU each,
# 100,000 terms, about 6 s; they are stopped once each has used half a second of processor
# time, so that the stop falls in the middle of the work however slow the machine is.
case_list_signal() {
  local dir=$work/signal terms task shard out resume line tested before after shard_terms options
  local pids=() status=0
  mkdir "$dir"
  # Multipliers k = 0 or 1 (mod 4), every one of which the engines test (q = +-1 mod 8).
  awk 'BEGIN { for (j = 1; j <= 200000; ++j) printf "2*%d*(2^607-1)+1\n2*%d*(2^607-1)+1\n", 4 * j, 4 * j + 1 }' \
    >"$dir/list.txt"
  terms=$(wc -l <"$dir/list.txt")
  run_whole "$dir/list.txt" "$dir/whole" -t "$cpus"

  split_list "$dir/list.txt" "$dir"
  readme_job_script '**As a Slurm job array**' "$dir/job.sh"
  job_script_set "$dir/job.sh" cpus-per-task 1
  sed -i 's/^exec dmcheck /exec dmcheck --engine reference /' "$dir/job.sh"
  grep -q '^exec dmcheck --engine reference ' "$dir/job.sh" ||
    fail "the README's job script has no 'exec dmcheck ' line to run the reference engine in"
  # The options of the script's dmcheck line, for the resume commands.
  options=$(sed -n 's/^exec dmcheck \(.*\) "\.\.\/$shard" > out.txt$/\1/p' "$dir/job.sh")
  options=${options//\"\$SLURM_CPUS_PER_TASK\"/1}
  [[ $options == *'--engine reference -t 1' ]] ||
    fail "could not read the options of the job script's dmcheck line: '$options'"
  array_submit "$dir" 4 "$dir/job.sh"
  array_wait_busy dmcheck 15 0.5
  array_signal TERM
  array_wait
  array_expect_states FAILED 143

  for ((task = 0; task < 4; ++task)); do
    shard=$(printf 'shard.%02d' "$task")
    out=$dir/slurm-${array_job_id}_$task.out
    line=$(grep '^dmcheck: interrupted by SIGTERM: ' "$out") ||
      fail "task $task printed no interruption message: $(head -c 2000 "$out")"
    [[ $line == *'; resume with: '* ]] || fail "task $task printed no resume command: $line"
    resume=${line##*; resume with: }
    # Started by name from the job script, with the script's options, which it keeps.
    [[ $resume == *" | dmcheck $options -" ]] ||
      fail "task $task's resume command does not end in '| dmcheck $options -': $resume"
    before=$(sed -n 's/.* \([0-9]*\) terms tested.*/\1/p' <<<"$line")
    shard_terms=$(wc -l <"$dir/$shard")
    ((before > 0 && before < shard_terms)) ||
      fail "task $task was stopped after $before of its $shard_terms terms, not mid-run"
    echo "$before" >"$dir/run.$shard/before"
    (cd "$dir/run.$shard" && eval "$resume" >>out.txt 2>resume.err) &
    pids+=($!)
  done
  for ((task = 0; task < 4; ++task)); do
    wait "${pids[$task]}" || status=$?
    [ "$status" -eq 0 ] || fail "the resume command of task $task failed with status $status:" \
      "$(cat "$dir/run.$(printf 'shard.%02d' "$task")/resume.err")"
  done

  tested=0
  for ((task = 0; task < 4; ++task)); do
    shard=$(printf 'shard.%02d' "$task")
    [ -s "$dir/run.$shard/resume.err" ] &&
      fail "the resumed run of $shard wrote to standard error: $(cat "$dir/run.$shard/resume.err")"
    before=$(cat "$dir/run.$shard/before")
    after=$(summary_count "$dir/run.$shard/out.txt")
    shard_terms=$(wc -l <"$dir/$shard")
    [ $((before + after)) -eq "$shard_terms" ] ||
      fail "$shard: $before terms before the stop and $after after it, not $shard_terms"
    tested=$((tested + before + after))
  done
  (cd "$dir" && cat_logs run.shard.* | sort -u) >"$dir/array_finds.txt"
  sort "$dir/whole/dm_factors.txt" 2>/dev/null >"$dir/expected_finds.txt" || true
  same_or_fail "finds of the stopped and resumed tasks and of the whole list" \
    "$dir/expected_finds.txt" "$dir/array_finds.txt"
  cat "$dir"/run.shard.*/out.txt | grep -E '^(testing|Found factor) ' >"$dir/array_lines.txt" || true
  same_or_fail "testing and factor lines of the stopped and resumed tasks and of the whole list" \
    "$dir/whole/lines.txt" "$dir/array_lines.txt"
  cluster_log "SIGTERM mid-run: 4 tasks stopped after $(cat "$dir"/run.shard.*/before | paste -sd+)" \
    "terms, resumed to $tested of $terms terms, each tested once"
}

# The search mode's cases. The job script is the one the README gives for a search split with
# --part: task i searches the i-th of the array's parts in a directory of its own, and the parts'
# result records must tile the range exactly once and add up to one whole run.
# The range must keep every part busy for a few seconds on its CPUs, so that the stop in case 4
# falls in the middle of each part's work, and no longer: choose_search_range sizes it to this
# machine. Decimal, as the records write k.
search_n=31
search_kmin=1
search_kmax=30000000000
search_factors='20269004 68745'  # MM31's published factors below 3e8, sorted as text
search_parts=4

# choose_search_range: KMAX for a whole-range search of about 20 s on this machine's CPUs,
# between 3e8 (both factors) and 3e10 (3 s on 16 CPUs with AVX-512 IFMA; on 2 CPUs without
# it, 3e10 took 194 s, and the job arrays ran past the test's deadline). On 2 loaded CPUs,
# parts of 4 s ended before the stop case had seen all four busy.
choose_search_range() {
  local probe=$work/search_probe start elapsed
  mkdir -p "$probe"
  start=$(date +%s.%N)
  (cd "$probe" && dmcheck search "$search_n" 1 300000000 -q --no-checkpoint -t "$(nproc)" >out.txt 2>&1) ||
    fail "the probe search failed: $(cat "$probe/out.txt")"
  elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  search_kmax=$(awk -v t="$elapsed" 'BEGIN {
    k = 3e8 * 20 / (t > 0.01 ? t : 0.01)
    if (k < 3e8) k = 3e8
    if (k > 3e10) k = 3e10
    printf "%.0f", int(k / 1e8) * 1e8 }')
  cluster_log "the search cases cover k in [$search_kmin, $search_kmax) (3e8 k took $elapsed s here)"
}

# The README's job script for a search, with the range and the parts' CPUs of this test.
write_search_job_script() {
  readme_job_script '**As a Slurm job array**, task i searches' "$1"
  sed -i "s/ search 61 2e17 2.2e17 / search $search_n $search_kmin $search_kmax /" "$1"
  grep -q " search $search_n $search_kmin $search_kmax " "$1" ||
    fail "the README's search job script does not search 61 2e17 2.2e17: $(cat "$1")"
  job_script_set "$1" cpus-per-task "$cpus"
}

# search_whole DIR: `dmcheck search` over the whole range in DIR; its one record is the
# reference.
search_whole() {
  mkdir -p "$1"
  (cd "$1" && dmcheck search "$search_n" "$search_kmin" "$search_kmax" -t "$(nproc)" \
    >out.txt 2>err.txt) || fail "the whole-range search failed with status $?: $(cat "$1/err.txt")"
  [ "$(wc -l <"$1/dm_results.jsonl")" -eq 1 ] ||
    fail "the whole-range search wrote $(wc -l <"$1/dm_results.jsonl") result records, not 1"
  [ "$(jq -r '.factors | sort | join(" ")' "$1/dm_results.jsonl")" = "$search_factors" ] ||
    fail "the whole-range search found $(jq -c .factors "$1/dm_results.jsonl"), not $search_factors"
}

# check_search_parts DIR WHOLE_DIR: the parts' records (one per part directory) tile
# [KMIN, KMAX) exactly once and, together, have the whole run's candidates and factors.
check_search_parts() {
  local dir=$1 whole=$2 records next=$search_kmin line kmin kmax candidates=0 part
  for ((part = 0; part < search_parts; ++part)); do
    [ "$(wc -l <"$dir/part.$part/dm_results.jsonl")" -eq 1 ] ||
      fail "part $part wrote $(wc -l <"$dir/part.$part/dm_results.jsonl") result records, not 1"
    ls "$dir/part.$part"/*.ckp >/dev/null 2>&1 && fail "part $part left its checkpoint behind"
  done
  records=$(cat "$dir"/part.*/dm_results.jsonl)
  # Every record is of this search, with every field the record must have.
  jq -e --argjson n "$search_n" --slurp --arg sieve "$(jq -r .sieve_limit "$whole/dm_results.jsonl")" '
      all(.exponent == $n and (.k_min | type) == "string" and (.k_max | type) == "string" and
          (.sieve_limit | tostring) == $sieve and (.candidates | type) == "number" and
          (.factors | type) == "array" and all(.factors[]; type == "string") and
          (.program | startswith("dmcheck")) and has("engine") and has("threads") and
          has("seconds") and (.finished | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]*(Z|[+]00:?00)$")))' \
    <<<"$records" >/dev/null || fail "a part's record is not a record of this search: $records"
  # Sorted by k_min (decimal strings, compared as numbers of any length by sort -n), each
  # part starts where the one before ends.
  while read -r kmin kmax; do
    [ "$kmin" = "$next" ] || fail "the parts' ranges do not tile [$search_kmin, $search_kmax):" \
      "a part starts at $kmin where $next was expected; records: $records"
    next=$kmax
  done < <(jq -r '"\(.k_min) \(.k_max)"' <<<"$records" | sort -n -k 1,1)
  [ "$next" = "$search_kmax" ] ||
    fail "the parts' ranges end at $next, not $search_kmax; records: $records"
  candidates=$(jq -s 'map(.candidates) | add' <<<"$records")
  [ "$candidates" = "$(jq .candidates "$whole/dm_results.jsonl")" ] ||
    fail "the parts tested $candidates candidates, the whole run $(jq .candidates "$whole/dm_results.jsonl")"
  [ "$(jq -r -s 'map(.factors[]) | sort | join(" ")' <<<"$records")" = "$search_factors" ] ||
    fail "the parts found $(jq -c -s 'map(.factors[])' <<<"$records"), not $search_factors"
  (cd "$dir" && cat_logs part.* | sort -u) >"$dir/array_finds.txt"
  sort -u "$whole/dm_factors.txt" >"$dir/expected_finds.txt"
  same_or_fail "factor logs of the parts and of the whole run" "$dir/expected_finds.txt" \
    "$dir/array_finds.txt"
}

# Case 3: a search split over a job array with --part.
case_search_array() {
  local dir=$work/search
  mkdir "$dir"
  write_search_job_script "$dir/job.sh"
  array_run "$dir" "$search_parts" "$dir/job.sh"
  array_expect_states COMPLETED 0
  check_search_parts "$dir" "$work/search_whole"
  cluster_log "search job array: $search_parts parts tile [$search_kmin, $search_kmax) and" \
    "find what the whole run finds"
}

# Case 4: the search array stopped by SIGTERM mid-run, then requeued: each task's job script
# runs again in the same directory, resumes from its checkpoint and completes its part.
case_search_requeue() {
  local dir=$work/search_requeue task out
  mkdir "$dir"
  write_search_job_script "$dir/job.sh"
  array_submit "$dir" "$search_parts" "$dir/job.sh"
  array_wait_busy dmcheck 15 0.5
  array_signal TERM
  array_wait
  array_expect_states FAILED 143
  for ((task = 0; task < search_parts; ++task)); do
    out=$dir/slurm-${array_job_id}_$task.out
    grep -q 'resume with: ' "$out" || fail "task $task printed no resume command: $(head -c 2000 "$out")"
    ls "$dir/part.$task"/*.ckp >/dev/null 2>&1 || fail "task $task left no checkpoint"
    [ -s "$dir/part.$task/dm_results.jsonl" ] && fail "task $task wrote a result record before completing"
    # A requeued task writes its slurm-*.out afresh.
    mv "$out" "$out.first"
  done
  array_requeue
  array_wait
  array_expect_states COMPLETED 0
  for ((task = 0; task < search_parts; ++task)); do
    grep -q '^dmcheck: resuming ' "$dir/slurm-${array_job_id}_$task.out" ||
      fail "requeued task $task did not say it resumed: $(head -c 2000 "$dir/slurm-${array_job_id}_$task.out")"
  done
  check_search_parts "$dir" "$work/search_whole"
  cluster_log "search stopped and requeued: $search_parts parts resumed and tile" \
    "[$search_kmin, $search_kmax) with the whole run's results"
}

[ -x "$dmcheck" ] || fail "$dmcheck is not an executable"
cluster_require
started=$SECONDS
cluster_start
work=$cluster_dir/work
mkdir "$work"
# The recipes call dmcheck by name, as a user who installed it would; the jobs inherit PATH.
mkdir "$work/bin"
ln -s "$dmcheck" "$work/bin/dmcheck"
export PATH=$work/bin:$PATH
cluster_log "cluster started in $((SECONDS - started)) s"

# run_case FUNCTION [ARGS...]: runs one case, timed.
run_case() {
  local start=$SECONDS
  "$@"
  cluster_log "$1 passed in $((SECONDS - start)) s"
}

run_case case_list_array
run_case case_list_signal
# `search --help` of a dmcheck without the mode is the list mode's help (with status 0), which
# names no --part: captured first, since grep -q quitting early would fail it under pipefail.
search_help=$(dmcheck search --help 2>&1 || true)
if grep -q -- '--part' <<<"$search_help"; then
  command -v jq >/dev/null 2>&1 || fail "jq, which reads the result records, is not installed"
  choose_search_range
  run_case search_whole "$work/search_whole"
  run_case case_search_array
  if grep -q -- '--checkpoint' <<<"$search_help"; then
    run_case case_search_requeue
  else
    cluster_log "the stop-and-requeue search case is skipped: this dmcheck keeps no checkpoints"
  fi
else
  cluster_log "the search-mode cases are skipped: this dmcheck has no 'search' mode"
fi
cluster_log "passed in $((SECONDS - started)) s"
