#!/usr/bin/env bash
# The release binary natively on this CPU with some of its AVX-512 features hidden from CPUID
# (cpuid_mask_shim.cpp): qemu's TCG emulates no AVX-512 at all, so an AVX-512 CPU without
# IFMA (Skylake-X) can only be had so. For each view: the CPU probe sees the bits gone, the
# feature and sieve-dispatch unit tests agree with GCC's reading of the view (where F, DQ,
# BW and VL are left, the sieve's AVX-512 loops are the ones searches use, else its AVX2
# loops where AVX2 is left, else the portable ones; each set is checked against plain loops),
# --version and --self-test leave out the engines the view lacks (ifma, and avx2 without AVX2),
# which are refused, and searches and lists give exactly the output, records and factor log
# of native runs with the engine auto takes there (avx2 or scalar, by the exponent; never
# ifma). Skips (77) where this CPU has no AVX-512 IFMA to hide or the
# kernel refuses CPUID faulting.
#
# usage: masked_cpu_test.sh DMCHECK UNIT_TESTS SIEVE_TESTS CPU_PROBE SHIM SOURCE_DIR
set -euo pipefail

dmcheck=$1
unit_tests=$2
sieve_tests=$3
cpu_probe=$4
shim=$5
source_dir=$6
test_name=masked_cpu_test
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

make_work_dir
export DMCHECK_USER=tester DMCHECK_COMPUTER=box

# Bits of CPUID leaf 7's EBX: AVX2 5, AVX-512 F 16, DQ 17, IFMA 21, CD 28, BW 30, VL 31.
views=("Skylake-X" "AVX-512 without BW" "no AVX-512" "no AVX2")
clears=(200000 40000000 d0230000 d0230020)
expected_features=("avx 1 avx2 1 avx512f 1 avx512ifma 0" "avx 1 avx2 1 avx512f 1 avx512ifma 1"
  "avx 1 avx2 1 avx512f 0 avx512ifma 0" "avx 1 avx2 0 avx512f 0 avx512ifma 0")
# The engines each view runs, and the fast engines it lacks.
view_engines=("reference scalar avx2" "reference scalar avx2" "reference scalar avx2"
  "reference scalar")
view_refused=("ifma" "ifma" "ifma" "avx2 ifma")

masked() {
  local clear=$1
  shift
  DMCHECK_TEST_CPUID_CLEAR=$clear LD_PRELOAD=$shim timeout 300 "$@"
}

native_features=$("$cpu_probe" | tr '\n' ' ' | sed 's/ $//')
[ "$native_features" = "avx 1 avx2 1 avx512f 1 avx512ifma 1" ] ||
  skip "this CPU has no AVX-512 IFMA to hide ($native_features)"
[ "$(masked 200000 "$cpu_probe" | grep avx512ifma)" = "avx512ifma 0" ] ||
  skip "the kernel refuses CPUID faulting (arch_prctl ARCH_SET_CPUID)"

# Records without the two fields that differ from run to run.
steady() {
  sed -E 's/"seconds":[0-9.e+-]+/"seconds":S/; s/"finished":"[^"]*"/"finished":F/' "$1"
}

# Searches through the sieve's every loop (n = 61 sieves up to 2^21, n = 127 up to 2^24) and
# a list with finds (the published factor of MM31).
runs=("search 61 1 3000000 --no-checkpoint" "search 127 1 1000000 --no-checkpoint"
  "$source_dir/examples/mm31.txt")
# run_all DIR OPTIONS COMMAND...: each run by COMMAND, with OPTIONS (words) after its own.
run_all() {
  local dir=$1 options=$2 i
  shift 2
  for i in "${!runs[@]}"; do
    mkdir -p "$dir/$i"
    # shellcheck disable=SC2086  # the run's words
    (cd "$dir/$i" && "$@" ${runs[$i]} -t 2 $options >out.txt 2>err.txt) ||
      fail "'${runs[$i]}' in $dir ended with status $?: $(cat "$dir/$i/err.txt")"
    touch "$dir/$i/dm_factors.txt" "$dir/$i/dm_results.jsonl"
  done
}
run_all "$work/native-scalar" "--engine scalar" "$dmcheck"
run_all "$work/native-avx2" "--engine avx2" "$dmcheck"
native_version=$("$dmcheck" --version | head -n 1)
[ -s "$work/native-scalar/2/dm_factors.txt" ] || fail "the native run found no factor of MM31"

for i in "${!views[@]}"; do
  view=${views[$i]}
  clear=${clears[$i]}
  features=$(masked "$clear" "$cpu_probe" | tr '\n' ' ' | sed 's/ $//')
  [ "$features" = "${expected_features[$i]}" ] ||
    fail "the $view view reports '$features', not '${expected_features[$i]}'"
  for tests in "$unit_tests --gtest_filter=CpuFeatures.*" \
    "$sieve_tests --gtest_filter=SieveKernels.*"; do
    # shellcheck disable=SC2086  # the binary and its filter
    output=$(masked "$clear" $tests 2>&1) || fail "$tests in the $view view:"$'\n'"$output"
  done

  runs_engines "in the $view view" "$native_version" "${view_engines[$i]}" "${view_refused[$i]}" \
    masked "$clear" "$dmcheck"

  run_all "$work/$i" "" masked "$clear" "$dmcheck"
  for r in "${!runs[@]}"; do
    # The engine the view's search records name (a list's output names none: scalar's).
    engine=scalar
    if [ -s "$work/$i/$r/dm_results.jsonl" ]; then
      engine=$(grep -o '"engine":"[a-z0-9]*"' "$work/$i/$r/dm_results.jsonl" | head -n 1 |
        cut -d'"' -f4)
    fi
    case $engine in
      scalar | avx2) grep -qw "$engine" <<<"${view_engines[$i]}" ||
        fail "'${runs[$r]}' in the $view view ran engine '$engine', which it lacks" ;;
      *) fail "'${runs[$r]}' in the $view view ran engine '$engine'" ;;
    esac
    native=$work/native-$engine
    for file in out.txt dm_results.jsonl; do
      cmp -s <(normalised "$native/$r/$file" | steady /dev/stdin) \
        <(normalised "$work/$i/$r/$file" | steady /dev/stdin) ||
        fail "$file of '${runs[$r]}' in the $view view differs from the native run's:"$'\n'"$(
          diff "$native/$r/$file" "$work/$i/$r/$file" | head -10)"
    done
    cmp -s "$native/$r/dm_factors.txt" "$work/$i/$r/dm_factors.txt" ||
      fail "the factor log of '${runs[$r]}' in the $view view differs from the native run's"
    [ -s "$work/$i/$r/err.txt" ] && fail "'${runs[$r]}' in the $view view wrote: $(cat "$work/$i/$r/err.txt")"
  done
  echo "masked_cpu_test: $view ($features): engines ${view_engines[$i]}, ${view_refused[$i]} refused," \
    "sieve dispatch as GCC reads the CPU, ${#runs[@]} runs as native"
done
