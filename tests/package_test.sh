#!/usr/bin/env bash
# The Debian package: cpack builds dmcheck_VERSION_ARCH.deb from the build tree; it holds the
# binary, the manual page, the README and the licence, and its Depends name the package of
# every library the binary loads. It is installed with dpkg into a tree of its own (dpkg --root,
# whose database holds the host's entries of those packages, so dpkg checks Depends as on the
# host), dmcheck --version and man dmcheck run from there, and it is removed again.
#
# usage: package_test.sh CPACK BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail

cpack=$1
build_dir=$2
source_dir=$3
version=$4

skip() {
  echo "package_test: $*; skipping"
  exit 77
}
fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "installing with dpkg needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-architecture readelf man gzip; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (Debian packages dpkg-dev, binutils, man-db)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
"$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
deb=$work/out/dmcheck_${version}_$arch.deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/out")"

# Exactly these files, and each the one of the source tree (the binary: the build's, stripped).
dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print $NF }' | sort >"$work/files"
printf '%s\n' ./usr/bin/dmcheck ./usr/share/doc/dmcheck/README.md \
  ./usr/share/doc/dmcheck/copyright ./usr/share/man/man1/dmcheck.1.gz | sort >"$work/expected_files"
cmp -s "$work/expected_files" "$work/files" ||
  fail "the package holds other files than expected:"$'\n'"$(diff "$work/expected_files" "$work/files")"
dpkg-deb -x "$deb" "$work/x"
cmp -s "$source_dir/README.md" "$work/x/usr/share/doc/dmcheck/README.md" ||
  fail "the packaged README is not README.md"
cmp -s "$source_dir/LICENSE" "$work/x/usr/share/doc/dmcheck/copyright" ||
  fail "the packaged copyright file is not LICENSE"
gzip -dc "$work/x/usr/share/man/man1/dmcheck.1.gz" | cmp -s "$source_dir/docs/dmcheck.1" - ||
  fail "the packaged manual page is not docs/dmcheck.1"
[ -x "$work/x/usr/bin/dmcheck" ] || fail "the packaged dmcheck is not executable"

# Depends: the package that ships each library the binary needs (found here with dpkg -S, not
# with dpkg-shlibdeps, which made the field) must be named in it.
depends=$(dpkg-deb -f "$deb" Depends)
echo "package_test: Depends: $depends"
mapfile -t needed < <(readelf -d "$work/x/usr/bin/dmcheck" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ ${#needed[@]} -gt 0 ] || fail "readelf found no NEEDED entries in the packaged binary"
printf '%s\n' "${needed[@]}" | grep -qx 'libgmp\.so\.[0-9]*' ||
  fail "the binary does not load GMP: ${needed[*]}"
dependency_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for soname in "${needed[@]}"; do
  owner=$(dpkg -S "$soname" 2>/dev/null | awk -v path="/$multiarch/$soname" '
    substr($NF, length($NF) - length(path) + 1) == path { sub(/:.*/, "", $1); print $1; exit }')
  [ -n "$owner" ] || fail "no installed package ships $soname for $multiarch"
  grep -qxF "$owner" <<<"$dependency_names" ||
    fail "the binary needs $soname from $owner, which Depends does not name: $depends"
done

# The tree's dpkg database: the host's entries of the packages Depends names, nothing else.
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/var/log"
: >"$admin/available"
: >"$admin/status"
while read -r name; do
  dpkg-query -s "$name:$arch" >>"$admin/status" 2>/dev/null ||
    dpkg-query -s "$name" >>"$admin/status" ||
    fail "Depends names $name, which is not installed here"
  echo >>"$admin/status"
  : >"$admin/info/$(dpkg-query -W -f='${binary:Package}' "$name:$arch" 2>/dev/null ||
    echo "$name").list"
done <<<"$dependency_names"

dpkg --root="$root" -i "$deb" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i failed:"$'\n'"$(cat "$work/dpkg.log")"
status=$(dpkg --root="$root" -s dmcheck | sed -n 's/^Status: //p')
[ "$status" = "install ok installed" ] || fail "after dpkg -i, dmcheck's status is '$status'"

version_output=$("$root/usr/bin/dmcheck" --version) || fail "the installed dmcheck --version failed"
echo "package_test: installed dmcheck --version:"$'\n'"$version_output"
[ "$(head -n 1 <<<"$version_output")" = "dmcheck $version" ] ||
  fail "the installed dmcheck says '$(head -n 1 <<<"$version_output")', not 'dmcheck $version'"

# man finds the page in the tree by name, and shows what the source page shows.
MANWIDTH=80 MANPATH=$root/usr/share/man man dmcheck >"$work/man.txt" 2>"$work/man.err" ||
  fail "man dmcheck failed: $(cat "$work/man.err")"
MANWIDTH=80 man -l "$source_dir/docs/dmcheck.1" >"$work/man_source.txt" 2>/dev/null
[ -s "$work/man.txt" ] && cmp -s "$work/man_source.txt" "$work/man.txt" ||
  fail "man dmcheck from the package does not show docs/dmcheck.1"
echo "package_test: man dmcheck: $(grep -m 1 -A 1 '^NAME' "$work/man.txt" | tail -n 1 | sed 's/^ *//')"

dpkg --root="$root" --purge dmcheck >>"$work/dpkg.log" 2>&1 ||
  fail "dpkg --purge failed:"$'\n'"$(cat "$work/dpkg.log")"
left=$(find "$root/usr" -type f 2>/dev/null || true)
[ -z "$left" ] || fail "files left after dpkg --purge: $left"
if dpkg --root="$root" -s dmcheck >/dev/null 2>&1; then
  fail "dpkg still knows dmcheck after --purge"
fi

echo "package_test: $(basename "$deb") ($(stat -c %s "$deb") bytes) installed, ran and removed"
