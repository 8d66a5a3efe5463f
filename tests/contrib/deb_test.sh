#!/bin/bash
# The .deb that `cpack -G DEB` makes in the build directory: unpacked into a
# temporary root (dpkg-deb -x), its quodle86 and quodle-host run from there
# and report the build's version, and its manual pages, completions and
# (when the tree has them) service files are in place.
# Usage: deb_test.sh BUILD_DIR VERSION SOURCE_DIR. Exit 77 (skipped)
# without dpkg-deb.
set -u
build=$1 version=$2 source=$3
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL $*"; exit 1; }

# Packaged apart from the build directory's own, so that runs side by side
# do not meet.
(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/out/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "one .deb expected, found: ${debs[*]}"
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == quodle86 ]] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version: $(dpkg-deb -f "$deb" Version)"

dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x"
root=$tmp/root/usr
for exe in quodle86 quodle-host; do
  [[ -x $root/bin/$exe ]] || fail "no $exe in usr/bin"
done
got=$("$root/bin/quodle86" --version) || fail "quodle86 --version: status $?"
[[ $got == "Quodle-86 $version" ]] || fail "quodle86 --version: $got"
got=$("$root/bin/quodle-host" --version) || fail "quodle-host --version: status $?"
[[ $got == "quodle-host $version" ]] || fail "quodle-host --version: $got"

for page in quodle86.1 quodle-host.1; do
  f=$root/share/man/man1/$page
  [[ -f $f ]] || fail "no man page $page"
  grep -q "^\.TH .*\"Quodle-86 $version\"" "$f" || fail "$page: $(head -1 "$f")"
done
for c in quodle86 quodle-host; do
  [[ -f $root/share/bash-completion/completions/$c ]] || fail "no completion for $c"
done
for unit in "$source"/contrib/systemd/*.service "$source"/contrib/systemd/*.socket; do
  [[ -e $unit ]] || continue
  [[ -f $root/lib/systemd/system/$(basename "$unit") ]] || fail "no $(basename "$unit") in usr/lib/systemd/system"
done
echo "deb: $(basename "$deb") installs and runs"
