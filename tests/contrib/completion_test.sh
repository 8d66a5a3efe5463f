#!/bin/bash
# The bash completion scripts under plain bash (no bash-completion package):
# options, device paths and kinds for the line, directories for the
# directory options, and every long option that --help lists.
# Usage: completion_test.sh COMPLETIONS_DIR QUODLE86 QUODLE_HOST
set -u
dir=$1 quodle86=$2 host=$3
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/sub" && : >"$tmp/ttyUSB0" && : >"$tmp/ttyS1" && : >"$tmp/file"

source "$dir/quodle86" || exit 1
source "$dir/quodle-host" || exit 1

# complete FUNCTION WORD... : COMPREPLY for the last word, one per line,
# sorted. COMP_WORDS is split as bash splits it, at colons and '=' too.
complete_with() {
  local fn=$1
  shift
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  IFS=$' \t:=' read -ra COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *[\ :=] ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$fn" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect WHAT GOT WANT: WANT is one word a line.
expect() {
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s\n  got:  %s\n  want: %s\n' "$1" "${2//$'\n'/ }" "${3//$'\n'/ }"
    failures=$((failures + 1))
  fi
}

# expect_has WHAT GOT WORD: WORD is among the lines of GOT.
expect_has() {
  if ! grep -qxF -- "$3" <<<"$2"; then
    printf 'FAIL %s: no %s in: %s\n' "$1" "$3" "${2//$'\n'/ }"
    failures=$((failures + 1))
  fi
}

lines() { printf '%s\n' "$@" | sort; }

for program in quodle86 quodle-host; do
  spec=$(complete -p "$program" 2>&1)
  [[ $spec == *" -F "* ]] || { echo "FAIL no completion for $program: $spec"; failures=$((failures + 1)); }
done

# quodle86
q=_quodle86
expect "--li" "$(complete_with $q quodle86 --li)" "--line"
expect "--8" "$(complete_with $q quodle86 --8)" "--8bit"
expect "--z" "$(complete_with $q quodle86 --z)" "--z100"
expect "-z" "$(complete_with $q quodle86 -z)" "-z"
expect "--line \$tmp/tty" "$(complete_with $q quodle86 --line "$tmp/tty")" "$(lines "$tmp/ttyS1" "$tmp/ttyUSB0")"
expect "-l \$tmp/ttyU" "$(complete_with $q quodle86 -l "$tmp/ttyU")" "$tmp/ttyUSB0"
expect "operand \$tmp/ttyU" "$(complete_with $q quodle86 -8 "$tmp/ttyU")" "$tmp/ttyUSB0"
expect_has "--line /dev/tt" "$(complete_with $q quodle86 --line /dev/tt)" "/dev/tty"
expect "--line (empty)" "$(complete_with $q quodle86 --line '')" "$(lines /dev/ exec: none tcp:)"
expect "--line t" "$(complete_with $q quodle86 --line t)" "tcp:"
expect "--line tcp:h" "$(complete_with $q quodle86 --line tcp:h)" ""
expect "--line tcp:ho" "$(complete_with $q quodle86 --line tcp:ho)" ""  # bash splits it at the colon
expect "operand tcp:ho" "$(complete_with $q quodle86 tcp:ho)" ""
expect "--line=\$tmp/ttyU" "$(complete_with $q quodle86 "--line=$tmp/ttyU")" "$tmp/ttyUSB0"
expect "--line=t" "$(complete_with $q quodle86 --line=t)" "tcp:"
expect "after a tcp: line" "$(complete_with $q quodle86 --line tcp:h:1 --sp)" "--speed"
expect "--host-dir \$tmp/" "$(complete_with $q quodle86 --host-dir "$tmp/")" "$tmp/sub"
expect "--speed 11" "$(complete_with $q quodle86 --speed 11)" "115200"
expect "--drive" "$(complete_with $q quodle86 --drive '')" ""

# quodle-host
h=_quodle_host
expect "host --li" "$(complete_with $h quodle-host --li)" "$(lines --line --listen)"
expect "host -q" "$(complete_with $h quodle-host -q)" "-q"
expect "host --id" "$(complete_with $h quodle-host --id)" "--idle"
expect "host --idle (a number)" "$(complete_with $h quodle-host --idle '')" ""
expect "host --line \$tmp/ttyS" "$(complete_with $h quodle-host --line "$tmp/ttyS")" "$tmp/ttyS1"
expect "host --line (empty)" "$(complete_with $h quodle-host --line '')" "$(lines /dev/ tcp:)"
expect "host --line tcp:h" "$(complete_with $h quodle-host --line tcp:h)" ""
expect "host --line=\$tmp/ttyS" "$(complete_with $h quodle-host "--line=$tmp/ttyS")" "$tmp/ttyS1"
expect "host --dir=\$tmp/" "$(complete_with $h quodle-host "--dir=$tmp/")" "$tmp/sub"
expect "host --dir \$tmp/" "$(complete_with $h quodle-host --dir "$tmp/")" "$tmp/sub"
expect "host operand" "$(complete_with $h quodle-host "$tmp/f")" ""

# Every long option of --help is completed, and nothing else.
for pair in "$q:$quodle86" "$h:$host"; do
  fn=${pair%%:*} exe=${pair#*:}
  listed=$("$exe" --help | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u)
  offered=$(complete_with "$fn" "$(basename "$exe")" -- | sort -u)
  expect "$(basename "$exe") -- against --help" "$offered" "$listed"
done

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
echo "completion: all passed"
