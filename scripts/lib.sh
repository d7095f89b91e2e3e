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
# man for the manual page, clang and its runtimes for fuzzing, and headless Chromium with a
# font and python3 (which reads the PNG back) for the coverage map as it is seen.
test_packages=(parallel man-db groff-base bsdutils clang libclang-rt-dev chromium fonts-dejavu-core
  python3)
# What the Slurm test needs to start a one-node cluster of its own: the controller, the node
# daemon and the client commands (slurm-wlm), munge for their authentication, and jq to read
# the search result records.
cluster_packages=(slurm-wlm munge jq)

# What the platform tests need: qemu-user for emulated x86-64 CPUs and ARM64, the AArch64
# cross compiler with the arm64 GMP and GoogleTest (multiarch), and dpkg-dev for the package.
platform_packages=(qemu-user g++-aarch64-linux-gnu libgmp-dev:arm64 libgtest-dev:arm64 dpkg-dev)

# ensure_platform_packages: installs them where it can (as root on amd64, adding the arm64
# architecture first); where it cannot, says so, and the tests that need them skip.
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
      dpkg --remove-architecture arm64 2>/dev/null && apt-get update -qq >/dev/null 2>&1 || true
    fi
  fi
}

# build [CMAKE_ARGS...]: configures (first time) and builds the Release tree.
build() {
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$project_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  fi
  cmake --build "$build_dir" -j"$(nproc)" >/dev/null
}
