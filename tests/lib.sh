# What the shell tests of the program on other CPUs share (arm64_test.sh, emulation_test.sh,
# masked_cpu_test.sh), sourced once the test has set test_name, which its messages start with,
# and source_dir, its source tree.
# shellcheck shell=bash disable=SC2154  # test_name and source_dir are the sourcing test's

# fail WORDS...: the test failed, for the reason WORDS say.
fail() {
  echo "$test_name: FAILED: $*" >&2
  exit 1
}

# skip WORDS...: the test cannot run here, for the reason WORDS say (CTest's status 77).
skip() {
  echo "$test_name: $*; skipping"
  exit 77
}

# make_work_dir: $work, a scratch directory removed when the test ends, and the C locale
# for every tool the test runs.
make_work_dir() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export LC_ALL=C
}

# normalised FILE: a run's output with the summary's seconds, the only bytes a run may
# change from one run to the next, made N.
normalised() {
  sed -E 's/completed in [0-9]+ seconds/completed in N seconds/' "$1"
}

# runs_engines WHERE NATIVE_VERSION ENGINES REFUSED RUN...: the program as RUN starts it
# (RUN's words before the program's arguments) on another CPU, WHERE ("under -cpu Haswell")
# naming that CPU in messages: --version prints NATIVE_VERSION (its first line natively) and
# lists exactly the engines ENGINES (words, as --version spells them), --self-test passes and
# checks each fast engine of ENGINES and none other, and each engine of REFUSED (words) is
# refused with status 2, a reason and no output.
runs_engines() {
  local where=$1 native_version=$2 engines=$3 refused=$4 version self_test status engine
  shift 4
  version=$("$@" --version 2>&1) || fail "--version $where ended with status $?: $version"
  local expected_version="$native_version"$'\n'"engines on this CPU: $engines"
  [ "$version" = "$expected_version" ] ||
    fail "--version $where printed"$'\n'"$version"$'\n'"instead of"$'\n'"$expected_version"
  self_test=$("$@" --self-test 2>&1) ||
    fail "--self-test $where ended with status $?:"$'\n'"$self_test"
  [ "$(tail -n 1 <<<"$self_test")" = "self-test passed" ] ||
    fail "--self-test $where did not pass:"$'\n'"$self_test"
  for engine in ifma avx2; do
    if grep -qw "$engine" <<<"$engines"; then
      grep -q "^$engine " <<<"$self_test" ||
        fail "--self-test $where did not check the $engine engine:"$'\n'"$self_test"
    else
      grep -q "^$engine" <<<"$self_test" && fail "--self-test $where ran the $engine engine"
    fi
  done
  for engine in $refused; do
    status=0
    "$@" --engine "$engine" "$source_dir/examples/mm13.txt" >"$work/refused.out" \
      2>"$work/refused.err" || status=$?
    [ "$status" -eq 2 ] || fail "--engine $engine $where ended with status $status, not 2"
    [ -s "$work/refused.out" ] && fail "--engine $engine $where printed: $(cat "$work/refused.out")"
    grep -q "$engine" "$work/refused.err" ||
      fail "--engine $engine $where gave no reason: $(cat "$work/refused.err")"
  done
  return 0
}
