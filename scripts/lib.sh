# Shared by the project's scripts: installs what a fresh Debian machine lacks, then builds.
# shellcheck shell=bash

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${DMCHECK_BUILD_DIR:-$project_root/build}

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
    apt-get update -qq >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null ||
      { echo "dmcheck setup: apt-get install ${missing[*]} failed" >&2; exit 1; }
  else
    echo "dmcheck setup: missing packages; run: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

build_packages=(g++ cmake make pkg-config libgmp-dev libgtest-dev libbenchmark-dev)
# What the whole test suite needs beyond the build: GNU parallel for the scale-out recipe,
# man for the manual page, clang and its runtimes for fuzzing.
test_packages=(parallel man-db groff-base bsdutils clang libclang-rt-dev)
# What the Slurm test needs to start a one-node cluster of its own: the controller, the node
# daemon and the client commands (slurm-wlm), munge for their authentication, and jq to read
# the search result records.
cluster_packages=(slurm-wlm munge jq)

# build [CMAKE_ARGS...]: configures (first time) and builds the Release tree.
build() {
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$project_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  fi
  cmake --build "$build_dir" -j"$(nproc)" >/dev/null
}
