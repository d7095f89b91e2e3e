#!/usr/bin/env bash
# dmcheck on 64-bit ARM: a warning-free cross build with Debian's g++-aarch64-linux-gnu against
# the arm64 GMP and GoogleTest of multiarch, whose scalar kernel multiplies 64-bit limbs with
# mul/umulh; the unit tests of the parser, the GMP reference and the scalar kernel under
# qemu-aarch64; and end-to-end runs under qemu-aarch64 (-t 1: the examples, 10 000 terms at
# n = 61 and at n = 127, a stop by SIGTERM and its resume command) that give exactly the output
# and factor log of a native run. Multi-thread runs are compared too where qemu-aarch64 can
# run a thread at all (a probe decides).
#
# usage: arm64_test.sh CMAKE SOURCE_DIR ARM64_BUILD_DIR DMCHECK MAKE_LIST
set -euo pipefail

cmake=$1
source_dir=$2
arm_build=$3
dmcheck=$4
make_list=$5
test_name=arm64_test
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 ||
  skip "aarch64-linux-gnu-g++ is not installed (Debian package g++-aarch64-linux-gnu)"
command -v qemu-aarch64 >/dev/null 2>&1 || skip "qemu-aarch64 is not installed (Debian package qemu-user)"
[ -f /usr/lib/aarch64-linux-gnu/pkgconfig/gmp.pc ] ||
  skip "the arm64 GMP is not installed (dpkg --add-architecture arm64; libgmp-dev:arm64)"
[ -f /usr/lib/aarch64-linux-gnu/cmake/GTest/GTestConfig.cmake ] ||
  skip "the arm64 GoogleTest is not installed (dpkg --add-architecture arm64; libgtest-dev:arm64)"

make_work_dir
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

# The cross build: the program and the three test programs that run in-process (the others
# start the binary themselves, which under qemu-user would run it natively, or not at all).
# Warnings are errors; the benchmarks are left out.
unit_tests=(unit_tests parser_tests engine_tests)
if [ ! -f "$arm_build/CMakeCache.txt" ]; then
  "$cmake" -S "$source_dir" -B "$arm_build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DDMCHECK_BUILD_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    >"$work/configure.log" 2>&1 || fail "configuring the cross build failed:"$'\n'"$(tail -n 30 "$work/configure.log")"
fi
"$cmake" --build "$arm_build" -j"$jobs" --target dmcheck "${unit_tests[@]}" >"$work/build.log" 2>&1 ||
  fail "the cross build failed:"$'\n'"$(grep -E -A 8 'error|warning' "$work/build.log" | head -n 60)"
# Linker warnings are not made errors by the flag above.
grep -qi 'warning' "$work/build.log" &&
  fail "the cross build warns:"$'\n'"$(grep -i -A 8 'warning' "$work/build.log" | head -n 60)"
arm=$arm_build/dmcheck
file_type=$(od -An -tx1 -j18 -N2 "$arm" | tr -d ' ')
[ "$file_type" = b700 ] || fail "$arm is not an AArch64 program (ELF machine $file_type)"

# The scalar kernel's products are 64x64 -> 128-bit: mul and umulh, never libgcc's __multi3.
kernel_object=$arm_build/src/CMakeFiles/dmcheck_core.dir/engines/engine_scalar.cpp.o
aarch64-linux-gnu-objdump -d "$kernel_object" >"$work/kernel.s" ||
  fail "aarch64-linux-gnu-objdump could not read $kernel_object"
umulh=$(grep -cwE 'umulh' "$work/kernel.s" || true)
mul=$(grep -cwE 'mul' "$work/kernel.s" || true)
[ "$umulh" -gt 100 ] && [ "$mul" -gt 100 ] ||
  fail "the scalar kernel has $umulh umulh and $mul mul instructions: no 64-bit-limb products"
grep -qE 'multi3|__mulvti3' "$work/kernel.s" && fail "the scalar kernel calls libgcc's 128-bit multiply"
echo "arm64_test: cross build clean; the scalar kernel has $mul mul and $umulh umulh, no __multi3 call"

for test in "${unit_tests[@]}"; do
  qemu-aarch64 "$arm_build/tests/$test" >"$work/$test.log" 2>&1 ||
    fail "$test under qemu-aarch64 ended with status $?:"$'\n'"$(grep -E -B 5 -A 20 'FAILED|Failure' "$work/$test.log" | head -n 80)"
  echo "arm64_test: $test under qemu-aarch64: $(grep -E '^\[  PASSED  \]' "$work/$test.log")"
done

# A bounded run: a hang fails the test instead of stalling the suite.
emulate() {
  timeout 300 qemu-aarch64 "$arm" "$@"
}
runs_engines "under qemu-aarch64" "$("$dmcheck" --version | head -n 1)" "reference scalar" \
  "avx2 ifma" emulate
# A search (the sieve's portable loops, the scalar engine) prints and logs what a native one does.
mkdir "$work/search_arm" "$work/search_native"
(cd "$work/search_arm" && emulate search 19 1 6e6 -t 1 --no-checkpoint >out.txt) ||
  fail "a search under qemu-aarch64 ended with status $?"
(cd "$work/search_native" && "$dmcheck" search 19 1 6e6 -t 1 --no-checkpoint --engine scalar >out.txt) ||
  fail "the native search ended with status $?"
for file in out.txt dm_factors.txt; do
  cmp -s <(normalised "$work/search_arm/$file") <(normalised "$work/search_native/$file") ||
    fail "the search's $file under qemu-aarch64 differs from the native one's"
done
echo "arm64_test: a search of MM19 for k below 6e6 as native: $(grep -c 'Found factor' "$work/search_arm/out.txt") finds"

lists=("$source_dir"/examples/*.txt)
"$make_list" 61 10000 61 >"$work/random61.txt"
"$make_list" 127 10000 127 >"$work/random127.txt"
lists+=("$work/random61.txt" "$work/random127.txt")

# run_and_compare LABEL THREADS: every list under qemu-aarch64 with THREADS threads, against
# the native run (made on the first call).
run_and_compare() {
  local label=$1 threads=$2 list base dir
  for list in "${lists[@]}"; do
    base=$(basename "$list" .txt)
    if [ ! -d "$work/native/$base" ]; then
      mkdir -p "$work/native/$base"
      (cd "$work/native/$base" && "$dmcheck" -t 1 "$list" >out.txt 2>err.txt) ||
        fail "the native run on $list ended with status $?: $(cat "$work/native/$base/err.txt")"
      touch "$work/native/$base/dm_factors.txt"
    fi
    dir=$work/$label/$base
    mkdir -p "$dir"
    (cd "$dir" && emulate -t "$threads" "$list" >out.txt 2>err.txt) ||
      fail "-t $threads on $list ended with status $?: $(cat "$dir/err.txt")"
    [ -s "$dir/err.txt" ] && fail "-t $threads on $list wrote: $(cat "$dir/err.txt")"
    touch "$dir/dm_factors.txt"
    cmp -s <(normalised "$work/native/$base/out.txt") <(normalised "$dir/out.txt") ||
      fail "the output of -t $threads on $list differs from the native run's:"$'\n'"$(
        diff <(normalised "$work/native/$base/out.txt") <(normalised "$dir/out.txt") | head -n 20)"
    cmp -s "$work/native/$base/dm_factors.txt" "$dir/dm_factors.txt" ||
      fail "the factor log of -t $threads on $list differs from the native run's"
  done
}
run_and_compare single 1
[ -s "$work/native/mm31/dm_factors.txt" ] || fail "the native run found no factor of MM31"
echo "arm64_test: --version, --self-test, --engine ifma (status 2) and ${#lists[@]} lists with -t 1" \
  "($(cat "${lists[@]}" | grep -c '^2') terms, $(cat "$work"/native/*/dm_factors.txt | wc -l) finds) as native"

# SIGTERM: once the run has printed a term, it stops reading, finishes what it read and says
# where to resume; the stopped run and its resume command give the native run's lines.
big=$work/big127.txt
"$make_list" 127 400000 3 >"$big"
mkdir -p "$work/native_big" "$work/stopped"
(cd "$work/native_big" && "$dmcheck" -t 1 "$big" >out.txt) || fail "the native run on $big failed"
touch "$work/native_big/dm_factors.txt"
# --foreground: timeout passes our SIGTERM to the run once; without it, it signals its process
# group as well, and the second SIGTERM ends the run at once, as it should, with no message.
(cd "$work/stopped" && exec timeout --foreground 300 qemu-aarch64 "$arm" -t 1 "$big" >out.txt 2>err.txt) &
pid=$!
for _ in $(seq 3000); do
  grep -q '^testing' "$work/stopped/out.txt" 2>/dev/null && break
  sleep 0.01
done
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
message=$(cat "$work/stopped/err.txt")
[ "$status" -eq 143 ] || fail "the run stopped by SIGTERM ended with status $status, not 143: $message"
done_lines=$(sed -n 's/^dmcheck: interrupted by SIGTERM: \([0-9]*\) input lines fully processed, .*/\1/p' <<<"$message")
[ -n "$done_lines" ] || fail "the stopped run's message is not as expected: $message"
finds=$(grep -c '^Found' "$work/stopped/out.txt" || true)
expected_message="dmcheck: interrupted by SIGTERM: $done_lines input lines fully processed, $done_lines terms tested, $finds factors found; resume with: tail -n +$((done_lines + 1)) -- $big | $arm -t 1 -"
[ "$message" = "$expected_message" ] ||
  fail "the stopped run said"$'\n'"$message"$'\n'"instead of"$'\n'"$expected_message"
[ "$done_lines" -gt 0 ] && [ "$done_lines" -lt 400000 ] ||
  fail "the stopped run processed $done_lines of 400000 lines"
[ "$(grep -c '^testing' "$work/stopped/out.txt")" -eq "$done_lines" ] ||
  fail "the stopped run printed $(grep -c '^testing' "$work/stopped/out.txt") terms, not $done_lines"
# Its output is the start of the native run's, cut at a line end.
stopped_size=$(stat -c %s "$work/stopped/out.txt")
cmp -s -n "$stopped_size" "$work/stopped/out.txt" "$work/native_big/out.txt" &&
  [ "$(tail -c 1 "$work/stopped/out.txt" | od -An -c | tr -d ' ')" = '\n' ] ||
  fail "the stopped run's output is not the start of the native run's"
# The resume command as printed, which names the program and keeps the first run's options
# (the temporary and build paths need no quotes), its list part under qemu-aarch64.
resume=${message#*resume with: }
resume=${resume% | $arm -t 1 -}
(cd "$work/stopped" && eval "$resume" | timeout 300 qemu-aarch64 "$arm" -t 1 - >resumed.txt 2>resumed.err) ||
  fail "the resume command ended with status $?: $(cat "$work/stopped/resumed.err")"
cat "$work/stopped/out.txt" "$work/stopped/resumed.txt" | grep -E '^(testing|Found)' >"$work/joined.txt"
grep -E '^(testing|Found)' "$work/native_big/out.txt" >"$work/native_lines.txt"
cmp -s "$work/native_lines.txt" "$work/joined.txt" ||
  fail "the stopped and the resumed run together do not print the native run's lines"
grep -q "  $((400000 - done_lines)) terms tested" "$work/stopped/resumed.txt" ||
  fail "the resumed run's summary is wrong: $(tail -n 1 "$work/stopped/resumed.txt")"
touch "$work/stopped/dm_factors.txt"
cmp -s "$work/native_big/dm_factors.txt" "$work/stopped/dm_factors.txt" ||
  fail "the stopped and resumed runs' factor log differs from the native run's"
echo "arm64_test: SIGTERM stopped 400000 terms at n = 127 after $done_lines; the resume command" \
  "tested the rest; together as native"

# Threads, where this qemu-aarch64 can run one: a program that starts and joins one thread.
printf '#include <thread>\nint main() { std::thread([] {}).join(); }\n' >"$work/probe.cpp"
aarch64-linux-gnu-g++ -O2 -pthread "$work/probe.cpp" -o "$work/probe" ||
  fail "the thread probe does not build"
status=0
timeout 20 qemu-aarch64 "$work/probe" || status=$?
if [ "$status" -eq 0 ]; then
  run_and_compare threads 4
  echo "arm64_test: the ${#lists[@]} lists with -t 4 as native"
else
  echo "arm64_test: multi-thread runs NOT checked: under this qemu-aarch64 a program that starts" \
    "and joins one std::thread does not end (status $status after 20 s)"
fi
