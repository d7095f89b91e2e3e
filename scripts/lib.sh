# Shared by the project's scripts: installs what a fresh Debian machine lacks, then builds.
# shellcheck shell=bash

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${DMCHECK_BUILD_DIR:-$project_root/build}

# How long apt-get waits for another package manager (unattended upgrades on a fresh machine,
# a second build) to let go of dpkg's and apt's locks before it gives up.
apt_lock_wait=${DMCHECK_APT_LOCK_WAIT:-600}

# apt_get ARGS...: apt-get ARGS with standard output discarded, waiting up to $apt_lock_wait
# seconds in all for the locks. apt-get waits for the dpkg frontend lock itself
# (DPkg::Lock::Timeout) but fails at once on the package lists' and the download cache's
# locks (apt 2.6), so a run that failed on a lock is tried again until the time is up.
apt_get() {
  if ! [[ $apt_lock_wait =~ ^[0-9]+$ ]]; then
    echo "dmcheck setup: DMCHECK_APT_LOCK_WAIT is '$apt_lock_wait', not a whole number of seconds" >&2
    return 2
  fi
  local deadline=$((SECONDS + apt_lock_wait)) errors status said=
  errors=$(mktemp "${TMPDIR:-/tmp}/dmcheck-apt.XXXXXX")
  while :; do
    status=0
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$((deadline - SECONDS)) \
      "$@" >/dev/null 2>"$errors" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$errors" ||
      [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    [ -n "$said" ] || echo "dmcheck setup: waiting up to $apt_lock_wait s for the lock" >&2
    said=1
    sleep $((deadline - SECONDS < 5 ? deadline - SECONDS : 5))
  done
}

# ensure_packages PKG...: installs the missing Debian packages (as root), or says what to run.
ensure_packages() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "dmcheck setup: installing ${missing[*]}" >&2
    apt_get update -qq &&
      apt_get install -y -qq --no-install-recommends "${missing[@]}" ||
      { echo "dmcheck setup: apt-get install ${missing[*]} failed" >&2; exit 1; }
  else
    echo "dmcheck setup: missing packages; run: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

# opencl-c-headers: the OpenCL engine is built only where CL/cl.h is found (the loader is
# opened at run time, not linked).
build_packages=(g++ cmake make pkg-config libgmp-dev libgtest-dev libbenchmark-dev opencl-c-headers)
# What the whole test suite needs beyond the build: GNU parallel for the scale-out recipe,
# man for the manual page, clang and its runtimes for fuzzing, and headless Chromium with a
# font and python3 (which reads the PNG back) for the coverage map as it is seen, and PoCL (an
# OpenCL driver for the CPU) with the ICD loader for the OpenCL engine's tests.
test_packages=(parallel man-db groff-base bsdutils clang libclang-rt-dev chromium fonts-dejavu-core
  python3 pocl-opencl-icd ocl-icd-opencl-dev clinfo)
# What the Slurm test needs to start a one-node cluster of its own: the controller, the node
# daemon and the client commands (slurm-wlm), munge for their authentication, and jq to read
# the search result records.
cluster_packages=(slurm-wlm munge jq)

# What the platform tests need: qemu-user for emulated x86-64 CPUs and ARM64, the AArch64
# cross compiler with the arm64 GMP and GoogleTest (multiarch), and dpkg-dev for the package.
platform_packages=(qemu-user g++-aarch64-linux-gnu libgmp-dev:arm64 libgtest-dev:arm64 dpkg-dev)

# ensure_platform_packages: installs them where it can (as root on amd64, adding the arm64
# architecture first); where it cannot, says so and fails, and the tests that need them skip.
ensure_platform_packages() {
  command -v dpkg >/dev/null 2>&1 || return 0
  local added=
  if [ "$(id -u)" -eq 0 ] && [ "$(dpkg --print-architecture)" = amd64 ] &&
    ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64 && added=1
  fi
  if ! (ensure_packages "${platform_packages[@]}"); then
    echo "dmcheck setup: the emulation, ARM64 and package tests that need these will skip" \
      "(the arm64 ones need 'dpkg --add-architecture arm64' first)" >&2
    # An architecture whose packages could not be had must not break later apt-get runs.
    if [ -n "$added" ]; then
      dpkg --remove-architecture arm64 2>/dev/null && apt_get update -qq 2>/dev/null || true
    fi
    return 1
  fi
}

# build [CMAKE_ARGS...]: configures (first time) and builds the Release tree.
build() {
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$project_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  fi
  cmake --build "$build_dir" -j"$(nproc)" >/dev/null
}

# ctest_skips JUNIT: the tests that a ctest run's JUnit file (--output-junit) marks skipped,
# a line each: the name, a tab, and the reason the test printed: the message of a GoogleTest
# skip, else its last line that speaks of skipping, else its last line, else CTest's reason;
# without the test's own name or "skipping" around it.
ctest_skips() {
  awk '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
      gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
      return text
    }
    function reason_of(text) {
      sub(/^[A-Za-z0-9_.-]+: /, "", text); sub(/^SKIPPED: /, "", text)
      sub(/[;,]? *skipping\.?$/, "", text)
      return text
    }
    /<testcase / {
      match($0, /name="[^"]*"/); name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
      skipped = 0; why = ""; gtest = ""; last = ""; said = ""; after_skip = 0
    }
    /<skipped message="/ {
      skipped = 1; match($0, /message="[^"]*"/); why = unescape(substr($0, RSTART + 9, RLENGTH - 10))
    }
    /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
    out {
      line = $0; ended = sub(/<\/system-out>.*/, "", line); line = unescape(line)
      if (after_skip && gtest == "" && line != "") gtest = line
      after_skip = (line ~ /: Skipped$/)
      if (line ~ /[^ ]/ && line !~ /^\[  SKIPPED \]/) last = line
      if (tolower(line) ~ /skip/ && line !~ /^\[  SKIPPED \]/ && line !~ /: Skipped$/) said = line
      if (ended) out = 0
    }
    /<\/testcase>/ && skipped {
      if (gtest == "" && said == "" && last == "") print name "\tprinted no reason (" why ")"
      else print name "\t" reason_of(gtest != "" ? gtest : said != "" ? said : last)
    }
  ' "$1"
}

# skip_summary: from lines of a stage, a tab, a test's name, a tab and its reason, one line
# for the verdict: "NAME (REASON)" joined by commas, the tests of one stage and reason together
# ("A, B and 5 more (REASON)"), each stage named once before its tests and the stages apart
# by semicolons, in the order met.
skip_summary() {
  awk -F '\t' '
    !(($1 "\t" $3) in count) { key[++keys] = $1 "\t" $3; stage[keys] = $1; reason[keys] = $3 }
    { k = $1 "\t" $3; if (++count[k] <= 2) names[k] = names[k] (count[k] > 1 ? ", " : "") $2 }
    END {
      for (i = 1; i <= keys; ++i) {
        k = key[i]; more = count[k] > 2 ? " and " count[k] - 2 " more" : ""
        text = text (i == 1 ? "" : stage[i] != shown ? "; " : ", ") \
          (stage[i] != shown ? stage[i] ": " : "") names[k] more " (" reason[i] ")"
        shown = stage[i]
      }
      printf "%s", text
    }'
}

# verdict_line STATUS STAGE SKIPS: scripts/test's last line, for its exit status STATUS in the
# stage STAGE, with the skips kept in the file SKIPS (skip_summary's lines).
verdict_line() {
  local skipped
  skipped=$(skip_summary <"$3")
  if [ "$1" -eq 0 ]; then
    echo "scripts/test: passed${skipped:+; skipped: $skipped}"
  else
    echo "scripts/test: FAILED in the $2 stage (exit status $1)${skipped:+; skipped: $skipped}"
  fi
}
