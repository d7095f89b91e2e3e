#!/usr/bin/env bash
# The release binary on x86-64 processors without AVX-512, emulated by qemu-user: a Haswell
# (AVX2 and FMA, no AVX-512) and a Nehalem (no AVX at all). On each, --version lists only the
# engines that CPU can run, --self-test passes (on the Haswell with the avx2 engine against the
# reference), --engine ifma is refused (status 2), and lists give exactly the output and factor
# log of a native run: on the Haswell with --engine avx2 too, on the Nehalem auto falls back to
# the scalar engine and --engine avx2 is refused as ifma is. An AVX-512 instruction anywhere outside
# the dispatched IFMA kernel kills the emulated run with SIGILL. qemu's TCG (7.2 here) emulates
# no AVX-512: its Skylake-Server model drops F, DQ, BW and VL with a warning, so the CPUs with
# AVX-512 but not IFMA are tested natively by masked_cpu_test.sh instead.
#
# usage: emulation_test.sh DMCHECK MAKE_LIST CPU_PROBE SOURCE_DIR
set -euo pipefail

dmcheck=$1
make_list=$2
cpu_probe=$3
source_dir=$4
test_name=emulation_test
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

command -v qemu-x86_64 >/dev/null 2>&1 ||
  skip "qemu-x86_64 is not installed (Debian package qemu-user)"
make_work_dir

# Each model with the features that qemu's TCG lacks taken out, so that qemu does not warn on
# standard error; the probe's view of the model (CPUID and XGETBV) must be as named.
models=("Haswell,-pcid,-x2apic,-tsc-deadline,-hle,-invpcid,-rtm" Nehalem)
expected_features=("avx 1 avx2 1 avx512f 0 avx512ifma 0" "avx 0 avx2 0 avx512f 0 avx512ifma 0")
# Thread counts of the emulated list runs: both the pipeline and the single-thread path.
model_threads=(4 1)
# The engines each model runs, and the fast engines it lacks.
model_engines=("reference scalar avx2" "reference scalar")
model_refused=("ifma" "avx2 ifma")

# Every emulated run is bounded: a hang fails the test instead of stalling the suite.
emulate() {
  local model=$1
  shift
  timeout 300 qemu-x86_64 -cpu "$model" "$@"
}

# The lists: the shipped examples (with the published factors of MM13 to MM31) and sieved-like
# lists of random multipliers at n = 61, 127 and 521 (2, 3 and 10 limbs of the scalar kernel).
lists=("$source_dir"/examples/*.txt)
"$make_list" 61 10000 61 >"$work/random61.txt"
"$make_list" 127 10000 127 >"$work/random127.txt"
"$make_list" 521 1000 521 >"$work/random521.txt"
lists+=("$work/random61.txt" "$work/random127.txt" "$work/random521.txt")

# The native runs, one directory a list.
for list in "${lists[@]}"; do
  dir=$work/native/$(basename "$list" .txt)
  mkdir -p "$dir"
  (cd "$dir" && "$dmcheck" -t 1 "$list" >out.txt 2>err.txt) ||
    fail "the native run on $list ended with status $?: $(cat "$dir/err.txt")"
  touch "$dir/dm_factors.txt"
done
[ -s "$work/native/mm31/dm_factors.txt" ] || fail "the native run found no factor of MM31"
native_version=$("$dmcheck" --version | head -n 1)

for i in "${!models[@]}"; do
  model=${models[$i]}
  name=${model%%,*}
  threads=${model_threads[$i]}

  features=$(emulate "$model" "$cpu_probe" | tr '\n' ' ' | sed 's/ $//') ||
    fail "the CPU probe failed under -cpu $name"
  [ "$features" = "${expected_features[$i]}" ] ||
    fail "qemu's $name reports '$features', not '${expected_features[$i]}'"

  runs_engines "under -cpu $name" "$native_version" "${model_engines[$i]}" "${model_refused[$i]}" \
    emulate "$model" "$dmcheck"

  # Auto (on the Haswell the avx2 engine where auto takes it, on the Nehalem the scalar
  # engine), and on the Haswell every list with --engine avx2 as well.
  runs=("auto")
  grep -qw avx2 <<<"${model_engines[$i]}" && runs+=("avx2")
  for run in "${runs[@]}"; do
    engine_args=()
    [ "$run" = auto ] || engine_args=(--engine "$run")
    for list in "${lists[@]}"; do
      base=$(basename "$list" .txt)
      native=$work/native/$base
      dir=$work/$name/$run/$base
      mkdir -p "$dir"
      (cd "$dir" &&
        emulate "$model" "$dmcheck" -t "$threads" "${engine_args[@]}" "$list" >out.txt 2>err.txt) ||
        fail "$run -t $threads under -cpu $name on $list ended with status $?:" \
          "$(cat "$dir/err.txt")"
      [ -s "$dir/err.txt" ] &&
        fail "the $run run under -cpu $name on $list wrote: $(cat "$dir/err.txt")"
      touch "$dir/dm_factors.txt"
      cmp -s <(normalised "$native/out.txt") <(normalised "$dir/out.txt") ||
        fail "the output of $run under -cpu $name on $list differs from the native run's:"$'\n'"$(
          diff <(normalised "$native/out.txt") <(normalised "$dir/out.txt") | head -20)"
      cmp -s "$native/dm_factors.txt" "$dir/dm_factors.txt" ||
        fail "the factor log of $run under -cpu $name on $list differs from the native run's"
    done
  done
  echo "emulation_test: -cpu $name ($features): engines ${model_engines[$i]}, self-test passed," \
    "${model_refused[$i]} refused, ${#lists[@]} lists (-t $threads, ${runs[*]}) as native"
done

finds=$(cat "$work"/native/*/dm_factors.txt | wc -l)
terms=$(cat "${lists[@]}" | grep -c '^2')
echo "emulation_test: $terms terms with $finds finds, byte for byte as native on ${#models[@]} CPU models"
