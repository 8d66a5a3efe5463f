#!/bin/bash
# The .deb that `cpack -G DEB` makes in the build directory: unpacked into a
# temporary root (dpkg-deb -x), its quodle86 and quodle-host run from there
# and report the build's version, and its manual pages, completions, service
# files, copyright and changelog are in place; lintian (where installed)
# finds no error or warning in it; and an install of the build lists every
# file it writes in install_manifest.txt, so that an uninstall from it
# leaves nothing.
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
  f=$root/share/man/man1/$page.gz
  [[ -f $f ]] || fail "no man page $page.gz"
  th=$(gzip -dc "$f" | head -1)
  [[ $th == .TH*"\"Quodle-86 $version\""* ]] || fail "$page: $th"
done
doc=$root/share/doc/quodle86
[[ -f $doc/copyright ]] || fail "no copyright in usr/share/doc/quodle86"
head -1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "copyright is not in Debian's form"
# The changelog's latest entry is the package's version.
top=$(gzip -dc "$doc/changelog.gz" | head -1) || fail "no changelog.gz in usr/share/doc/quodle86"
[[ $top == "quodle86 ($version) "* ]] || fail "changelog's latest entry: $top"
for c in quodle86 quodle-host; do
  [[ -f $root/share/bash-completion/completions/$c ]] || fail "no completion for $c"
done
for unit in "$source"/contrib/systemd/*.service "$source"/contrib/systemd/*.socket; do
  [[ -e $unit ]] || continue
  [[ -f $root/lib/systemd/system/$(basename "$unit") ]] || fail "no $(basename "$unit") in usr/lib/systemd/system"
done
# Every file an install writes is in its manifest (a file written by a
# script of its own is not: an uninstall would leave it).
(DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1) \
  || { cat "$tmp/install.log"; fail "cmake --install"; }
while IFS= read -r f; do
  grep -qxF -- "${f#"$tmp/stage"}" "$build/install_manifest.txt" || fail "${f#"$tmp/stage"} is not in install_manifest.txt"
done < <(find "$tmp/stage" -type f)

if command -v lintian >/dev/null; then
  # Run as root (in a fresh root, or CI) lintian only warns of that.
  lintian --pedantic --fail-on error,warning --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1
  status=$?
  grep -v 'running with root privileges' "$tmp/lintian.log"
  ((status == 0)) || fail "lintian: status $status"
  echo "lintian --pedantic: no error or warning"
else
  echo "lintian not installed: the package is not linted"
fi
echo "deb: $(basename "$deb") installs and runs"
