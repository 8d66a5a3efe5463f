#!/bin/bash
# tools/setup-deps' advice to a user it cannot install for, on a Debian
# machine whose package lists are empty (a new one) or filled: apt-get
# install alone finds nothing on the first, so update comes before it.
# apt-cache, apt-get, dpkg and id are stand-ins on a PATH that has no
# mmdebstrap, so the fresh group always lacks it.
# Usage: setup_deps_test.sh SOURCE_DIR
set -u
source_dir=$1
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bin=$tmp/bin
mkdir "$bin"
for tool in mktemp rm sed cat; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
printf '#!/bin/sh\nexit 0\n' >"$bin/apt-get"
printf '#!/bin/sh\nexit 0\n' >"$bin/dpkg"
chmod +x "$bin/apt-get" "$bin/dpkg"

# advice UID LISTS: the install line setup-deps prints as UID when apt's
# package lists are LISTS (empty or filled).
advice() {
  printf '#!/bin/sh\necho %s\n' "$1" >"$bin/id"
  if [[ $2 == empty ]]; then
    printf '#!/bin/sh\necho "E: No packages found" >&2\nexit 100\n' >"$bin/apt-cache"
  else
    printf '#!/bin/sh\necho "Package: $2"\n' >"$bin/apt-cache"
  fi
  chmod +x "$bin/id" "$bin/apt-cache"
  env -i PATH="$bin" /bin/bash "$source_dir/tools/setup-deps" --check fresh 2>&1 | sed -n 's/.*install them with: //p'
}

while IFS='|' read -r uid lists want; do
  got=$(advice "$uid" "$lists")
  if [[ $got != "$want" ]]; then
    printf 'FAIL uid %s, %s lists\n  got:  %s\n  want: %s\n' "$uid" "$lists" "$got" "$want"
    failures=$((failures + 1))
  fi
done <<'CASES'
1000|empty|sudo apt-get update && sudo apt-get install mmdebstrap
1000|filled|sudo apt-get install mmdebstrap
0|empty|apt-get update && apt-get install mmdebstrap
0|filled|apt-get install mmdebstrap
CASES

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
echo "setup-deps: all passed"
