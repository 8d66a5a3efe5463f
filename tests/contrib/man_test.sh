#!/bin/bash
# The manual pages as installed (the build's, with the version filled in):
# mandoc -Tlint finds no warning in them, and no line of theirs, rendered
# for 80 columns, is wider (a long example would wrap on a terminal).
# Usage: man_test.sh PAGE... Exit 77 (skipped) without mandoc.
set -u
command -v mandoc >/dev/null || { echo "mandoc not found: skipped"; exit 77; }
failures=0
for page in "$@"; do
  name=$(basename "$page")
  lint=$(mandoc -Tlint -W warning "$page" 2>&1)
  if [[ -n $lint ]]; then
    printf 'FAIL %s: mandoc -Tlint:\n%s\n' "$name" "$lint"
    failures=$((failures + 1))
  fi
  wide=$(mandoc -Tascii -O width=80 "$page" | sed $'s/.\b//g' | awk 'length > 80 { print NR ": " $0 }')
  if [[ -n $wide ]]; then
    printf 'FAIL %s: wider than 80 columns:\n%s\n' "$name" "$wide"
    failures=$((failures + 1))
  fi
done
if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
echo "man: $# pages without a warning"
