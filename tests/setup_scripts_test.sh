#!/usr/bin/env bash
# scripts/lib.sh's package set-up and scripts/test's account of what did not run, against a
# fake apt-get (and dpkg, dpkg-query, id) on PATH: a lock another package manager holds is
# waited for and then reported, a lock let go is waited out, other failures are not retried;
# the tests a real CTest run skipped are named with the reason each printed, and the verdict
# line names every skip.
#
# usage: setup_scripts_test.sh SOURCE_DIR CMAKE CTEST
set -euo pipefail

source_dir=$1
cmake=$2
ctest=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/dmcheck-setup-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "setup_scripts_test: FAILED: $*" >&2
  failed=1
}

# The fakes: nothing is installed, this is root on amd64 without foreign architectures, and
# apt-get behaves as $FAKE_APT says: "held" fails every time as apt does on a held lock,
# "released" fails so once and then succeeds, "broken" fails otherwise at install. Every call
# is appended to $FAKE_CALLS.
mkdir "$work/bin"
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_CALLS"
lock_failure() {
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
}
case $FAKE_APT in
  held) lock_failure ;;
  released) [ -e "$FAKE_CALLS.once" ] || { touch "$FAKE_CALLS.once"; lock_failure; } ;;
  broken) case " $* " in *" install "*)
    echo "E: Unable to locate package qemu-user" >&2; exit 100 ;; esac ;;
esac
echo "Reading package lists..."
EOF
cat >"$work/bin/dpkg" <<'EOF'
#!/usr/bin/env bash
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) ;;
  *) echo "dpkg $*" >>"$FAKE_CALLS" ;;
esac
EOF
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\n[ "$1" = -u ] && echo 0 || exec /usr/bin/id "$@"\n' >"$work/bin/id"
chmod +x "$work/bin/"*

# platform_setup CASE MODE [WAIT]: ensure_platform_packages with the fake apt-get in MODE,
# allowed WAIT (default 2) seconds for a lock; its status and standard error in
# $work/CASE.status and $work/CASE.err, the calls in $work/CASE.calls.
platform_setup() {
  local name=$1 mode=$2 wait=${3:-2} status=0
  FAKE_APT=$mode FAKE_CALLS=$work/$name.calls PATH=$work/bin:$PATH DMCHECK_APT_LOCK_WAIT=$wait \
    bash -c '. "$1/scripts/lib.sh" && ensure_platform_packages' bash "$source_dir" \
    >/dev/null 2>"$work/$name.err" || status=$?
  echo "$status" >"$work/$name.status"
  touch "$work/$name.calls"
}

# calls CASE PATTERN: how many of CASE's calls match PATTERN (an extended regular expression).
calls() { grep -c -E "$2" "$work/$1.calls" || true; }

# A held lock: waited for (DPkg::Lock::Timeout for dpkg's, tries again for the lists'), then
# reported with apt's words; the set-up fails, so that the caller can say the tests will
# skip, and the arm64 architecture it added is taken away again.
platform_setup held held
[ "$(cat "$work/held.status")" = 1 ] || fail "held lock: status $(cat "$work/held.status"), not 1"
grep -q 'Could not get lock /var/lib/apt/lists/lock' "$work/held.err" ||
  fail "held lock: apt's reason is not shown: $(cat "$work/held.err")"
grep -q 'waiting up to 2 s for the lock' "$work/held.err" ||
  fail "held lock: no word of the wait: $(cat "$work/held.err")"
grep -q 'tests that need these will skip' "$work/held.err" ||
  fail "held lock: no word of the skips: $(cat "$work/held.err")"
[ "$(calls held '^apt-get ')" -ge 2 ] || fail "held lock: tried once only: $(cat "$work/held.calls")"
[ "$(calls held '^apt-get ')" = "$(calls held '^apt-get -o DPkg::Lock::Timeout=[0-9]+ ')" ] ||
  fail "held lock: apt-get run without a lock timeout: $(cat "$work/held.calls")"
[ "$(calls held '^apt-get .* install ')" = 0 ] ||
  fail "held lock: install run after a failed update: $(cat "$work/held.calls")"
[ "$(calls held '^dpkg --add-architecture arm64$')" = 1 ] &&
  [ "$(calls held '^dpkg --remove-architecture arm64$')" = 1 ] ||
  fail "held lock: arm64 not added and removed again: $(cat "$work/held.calls")"

# A lock let go: the update is tried again and the packages installed; nothing is removed.
platform_setup released released
[ "$(cat "$work/released.status")" = 0 ] ||
  fail "released lock: status $(cat "$work/released.status"): $(cat "$work/released.err")"
[ "$(calls released '^apt-get .* update ')" = 2 ] ||
  fail "released lock: update not tried exactly twice: $(cat "$work/released.calls")"
[ "$(calls released '^apt-get .* install .*qemu-user g\+\+-aarch64-linux-gnu libgmp-dev:arm64')" = 1 ] ||
  fail "released lock: packages not installed once: $(cat "$work/released.calls")"
[ "$(calls released 'remove-architecture')" = 0 ] ||
  fail "released lock: arm64 removed: $(cat "$work/released.calls")"

# Any other failure is reported at once, not waited on.
platform_setup broken broken
[ "$(cat "$work/broken.status")" = 1 ] || fail "broken apt: status $(cat "$work/broken.status")"
[ "$(calls broken '^apt-get .* install ')" = 1 ] ||
  fail "broken apt: install not tried exactly once: $(cat "$work/broken.calls")"
grep -q 'Unable to locate package qemu-user' "$work/broken.err" ||
  fail "broken apt: apt's reason is not shown: $(cat "$work/broken.err")"

# A wait that is not a number of seconds is refused before apt-get runs.
platform_setup soon released soon
[ "$(cat "$work/soon.status")" = 1 ] && [ "$(calls soon '^apt-get')" = 0 ] &&
  grep -q "DMCHECK_APT_LOCK_WAIT is 'soon', not a whole number of seconds" "$work/soon.err" ||
  fail "a wait of 'soon': status $(cat "$work/soon.status"): $(cat "$work/soon.err")"

# A real CTest run whose tests skip in each way the suite's do: exit status 77 after a line
# saying why, a GoogleTest skip with its message, a skip that prints no reason (XML's special
# characters in names and reasons); and tests that pass or fail, which are not skips.
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.21)
project(skips NONE)
enable_testing()
add_test(NAME emulated COMMAND sh -c "echo 'a line first'; echo 'emulation_test: qemu-x86_64 is not installed (Debian package qemu-user); skipping'; exit 77")
add_test(NAME cluster COMMAND sh -c "echo 'dmcheck-test-1: SKIPPED: munge is not installed'; exit 77")
add_test(NAME "Known/Factor.Silent/16-byte object <1F-00 & 68-C2>" COMMAND sh -c "exit 77")
set_tests_properties(emulated cluster "Known/Factor.Silent/16-byte object <1F-00 & 68-C2>"
  PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Kernel.Wide COMMAND sh -c "printf '%s\\n' '[ RUN      ] Kernel.Wide' 'k.cpp:9: Skipped' 'CPU lacks <ifma> & \"more\"' '' '[  SKIPPED ] Kernel.Wide (0 ms)'")
set_tests_properties(Kernel.Wide PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME passes COMMAND sh -c "echo 'nothing to skip'")
add_test(NAME fails COMMAND sh -c "echo 'skipping nothing'; exit 1")
EOF
"$cmake" -S "$work/project" -B "$work/project/build" >/dev/null
(cd "$work/project/build" && "$ctest" --output-junit "$work/results.xml" >/dev/null 2>&1) || true
bash -c '. "$1/scripts/lib.sh" && ctest_skips "$2"' bash "$source_dir" \
  "$work/results.xml" | sort >"$work/skips"
printf '%s\t%s\n' \
  Kernel.Wide 'CPU lacks <ifma> & "more"' \
  cluster 'munge is not installed' \
  emulated 'qemu-x86_64 is not installed (Debian package qemu-user)' \
  'Known/Factor.Silent/16-byte object <1F-00 & 68-C2>' 'printed no reason (SKIP_RETURN_CODE=77)' |
  sort >"$work/expected-skips"
cmp -s "$work/expected-skips" "$work/skips" ||
  fail "skips read from CTest's results (expected < > read): $(diff "$work/expected-skips" "$work/skips")"

# The verdict: passed or failed with the stage, and every skip, grouped by stage and reason.
{
  printf 'setup\t%s\tcould not be installed\n' 'qemu-user dpkg-dev'
  for name in A B C D; do printf 'Release\tIfma.%s\tCPU lacks IFMA\n' "$name"; done
  printf 'Release\temulated\tqemu-x86_64 is not installed\n'
  printf 'TSan\tSignals.Second\tno pseudo-terminal\n'
} >"$work/kept"
verdict_of() {
  bash -c '. "$1/scripts/lib.sh" && verdict_line "$2" "$3" "$4"' bash "$source_dir" "$@"
}
expected="scripts/test: passed; skipped: setup: qemu-user dpkg-dev (could not be installed);"
expected+=" Release: Ifma.A, Ifma.B and 2 more (CPU lacks IFMA), emulated (qemu-x86_64 is not"
expected+=" installed); TSan: Signals.Second (no pseudo-terminal)"
[ "$(verdict_of 0 Fuzzing "$work/kept")" = "$expected" ] ||
  fail "verdict: '$(verdict_of 0 Fuzzing "$work/kept")', not '$expected'"
: >"$work/none"
[ "$(verdict_of 0 Fuzzing "$work/none")" = "scripts/test: passed" ] ||
  fail "verdict without skips: '$(verdict_of 0 Fuzzing "$work/none")'"
expected="scripts/test: FAILED in the Debug stage (exit status 8); skipped: TSan: Signals.Second"
expected+=" (no pseudo-terminal)"
tail -n1 "$work/kept" >"$work/one"
[ "$(verdict_of 8 Debug "$work/one")" = "$expected" ] ||
  fail "failed verdict: '$(verdict_of 8 Debug "$work/one")', not '$expected'"

[ "$failed" = 0 ] && echo "setup_scripts_test: passed"
exit "$failed"
