#!/bin/bash
# The bash completion scripts under bash-completion: options, device paths
# and kinds for the line, directories for the directory options and for
# -d X=DIR, names with blanks typed with a backslash, one line only, and
# every long option that --help lists. The functions are called with the
# words bash gives them; a few cases then go through bash's own line editor
# in tmux, where the reply is put into the line.
# Usage: completion_test.sh COMPLETIONS_DIR QUODLE86 QUODLE_HOST
# Exit 77 (skipped) without bash-completion.
set -u
dir=$1 quodle86=$2 host=$3
bash_completion=/usr/share/bash-completion/bash_completion
[[ -f $bash_completion ]] || { echo "bash-completion not installed: skipped"; exit 77; }
failures=0
tmp=$(mktemp -d)
tmux_socket=quodle-completion-$$
trap 'tmux -L "$tmux_socket" kill-server 2>/dev/null; rm -rf "$tmp"' EXIT
# Devices stand in under dev/; the directory the completions run in has
# nothing that begins with t, so that tcp: is the one reply for t.
mkdir -p "$tmp/dev" "$tmp/sub" "$tmp/my dir/inner" && : >"$tmp/dev/ttyUSB0" && : >"$tmp/dev/ttyS1" &&
  : >"$tmp/file" && : >"$tmp/my dev"
cd "$tmp" || exit 1

source "$bash_completion" || exit 1
source "$dir/quodle86" || exit 1
source "$dir/quodle-host" || exit 1

# COMP_WORDS for LINE as bash splits it: at unquoted blanks, and at ':' and
# '=', each run of which is a word of its own; quotes and backslashes stay.
split_words() {
  local line=$1 word= c quote= i
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $quote ]]; then
      word+=$c
      [[ $c == "$quote" ]] && quote=
    elif [[ $c == '\' ]]; then
      word+=$c${line:i+1:1}
      ((i++))
    elif [[ $c == [\"\'] ]]; then
      word+=$c quote=$c
    elif [[ $c == [[:blank:]] ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word=
    elif [[ $c == [:=] ]]; then
      [[ -n $word && $word != *[:=] ]] && { COMP_WORDS+=("$word"); word=; }
      word+=$c
    else
      [[ $word == *[:=] ]] && { COMP_WORDS+=("$word"); word=; }
      word+=$c
    fi
  done
  COMP_WORDS+=("$word")  # the word being completed, empty after a blank
}

# complete_with FUNCTION LINE: COMPREPLY for the end of LINE, one per line,
# sorted.
complete_with() {
  local fn=$1
  COMP_LINE=$2
  COMP_POINT=${#COMP_LINE}
  split_words "$COMP_LINE"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local prev_word=
  ((COMP_CWORD > 0)) && prev_word=${COMP_WORDS[COMP_CWORD - 1]}
  "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "$prev_word" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect WHAT GOT WANT: WANT is one word a line.
expect() {
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s\n  got:  %s\n  want: %s\n' "$1" "${2//$'\n'/ | }" "${3//$'\n'/ | }"
    failures=$((failures + 1))
  fi
}

# expect_has WHAT GOT WORD: WORD is among the lines of GOT.
expect_has() {
  if ! grep -qxF -- "$3" <<<"$2"; then
    printf 'FAIL %s: no %s in: %s\n' "$1" "$3" "${2//$'\n'/ | }"
    failures=$((failures + 1))
  fi
}

for program in quodle86 quodle-host; do
  spec=$(complete -p "$program" 2>&1)
  [[ $spec == *" -F "* ]] || { echo "FAIL no completion for $program: $spec"; failures=$((failures + 1)); }
done

# Cases: function | line typed | the replies, separated by ' | ' (T stands
# for the temporary directory). A line ending in a blank completes an empty
# word. Names with blanks are in the line editor's cases below: outside it
# bash's compgen takes a backslash as part of the name.
while IFS='|' read -r fn line want; do
  fn=${fn// /} line=${line# } line=${line% } want=${want# }
  line=${line//T/$tmp} want=${want//T/$tmp}
  [[ $line == *'<blank>' ]] && line="${line%<blank>} "
  want=$(printf '%s\n' "${want//' | '/$'\n'}" | sed '/^$/d' | sort)
  expect "$fn '$line'" "$(complete_with "_$fn" "$line")" "$want"
done <<'CASES'
quodle86 | quodle86 --li | --line
quodle86 | quodle86 --8 | --8bit
quodle86 | quodle86 --z | --z100
quodle86 | quodle86 -z | -z
quodle86 | quodle86 --line T/dev/tty | T/dev/ttyS1 | T/dev/ttyUSB0
quodle86 | quodle86 -l T/dev/ttyU | T/dev/ttyUSB0
quodle86 | quodle86 --li T/dev/ttyU | T/dev/ttyUSB0
quodle86 | quodle86 -8 T/dev/ttyU | T/dev/ttyUSB0
quodle86 | quodle86 -s 9600 T/dev/ttyU | T/dev/ttyUSB0
quodle86 | quodle86 -- T/dev/ttyU | T/dev/ttyUSB0
quodle86 | quodle86 --line <blank> | /dev/ | exec: | none | tcp:
quodle86 | quodle86 --line t | tcp:
quodle86 | quodle86 --line tcp:h |
quodle86 | quodle86 --line tcp:ho |
quodle86 | quodle86 tcp:ho |
quodle86 | quodle86 --line=T/dev/ttyU | T/dev/ttyUSB0
quodle86 | quodle86 --line=t | tcp:
quodle86 | quodle86 --line tcp:h:1 --sp | --speed
quodle86 | quodle86 --host-dir T/ | T/dev | T/my dir | T/sub
quodle86 | quodle86 --speed 11 | 115200
quodle86 | quodle86 --drive <blank> |
quodle86 | quodle86 -d A=T/s | T/sub
quodle86 | quodle86 --drive=B=T/s | T/sub
quodle86 | quodle86 -d A=T/sub -d B=T/s | T/sub
quodle86 | quodle86 T/dev/ttyUSB0 T/dev/tty |
quodle86 | quodle86 --line none T/dev/tty |
quodle86 | quodle86 --li=none T/dev/tty |
quodle86 | quodle86 -l T/dev/ttyS1 --8bit T/dev/tty |
quodle86 | quodle86 T/dev/ttyUSB0 --s | --speed
quodle_host | quodle-host --li | --line | --listen
quodle_host | quodle-host -q | -q
quodle_host | quodle-host --id | --idle
quodle_host | quodle-host --idle <blank> |
quodle_host | quodle-host --line T/dev/ttyS | T/dev/ttyS1
quodle_host | quodle-host --line <blank> | /dev/ | tcp:
quodle_host | quodle-host --line tcp:h |
quodle_host | quodle-host --line=T/dev/ttyS | T/dev/ttyS1
quodle_host | quodle-host --dir=T/ | T/dev | T/my dir | T/sub
quodle_host | quodle-host --dir T/ | T/dev | T/my dir | T/sub
quodle_host | quodle-host --di T/s | T/sub
quodle_host | quodle-host T/f |
CASES

# Every long option of --help is completed, and nothing else.
for pair in "_quodle86:$quodle86" "_quodle_host:$host"; do
  fn=${pair%%:*} exe=${pair#*:}
  listed=$("$exe" --help | grep -o -- '--[a-z0-9][a-z0-9-]*' | sort -u)
  offered=$(complete_with "$fn" "$(basename "$exe") --" | sort -u)
  expect "$(basename "$exe") -- against --help" "$offered" "$listed"
done

# Through bash's line editor: what TAB puts into the line, and what a
# second TAB lists. Each case ends with a '@' typed after the TABs, so the
# line is read once the editor has done with them.
if command -v tmux >/dev/null; then
  cat >"$tmp/rc" <<RC
PS1='\$ '
source "$bash_completion"
source "$dir/quodle86"
source "$dir/quodle-host"
cd "$tmp"
echo READY
RC
  tmux -L "$tmux_socket" new-session -d -x 160 -y 40 \
    "env -i HOME='$tmp' TERM=xterm PATH=/usr/bin:/bin bash --noprofile --rcfile '$tmp/rc' -i"
  # screen_until PATTERN: the pane once a line of it matches PATTERN (an
  # extended regex), within 10 s; empty when it never does.
  screen_until() {
    local screen i
    for ((i = 0; i < 200; i++)); do
      screen=$(tmux -L "$tmux_socket" capture-pane -p 2>/dev/null)
      grep -qE -- "$1" <<<"$screen" && { printf '%s\n' "$screen"; return 0; }
      sleep 0.05
    done
    return 1
  }
  # typed KEYS...: the line after the keys and a '@', as the editor shows it.
  typed() {
    tmux -L "$tmux_socket" send-keys -l "$1"
    shift
    tmux -L "$tmux_socket" send-keys "$@" @
    local screen
    screen=$(screen_until '@$') || { echo "(no @ on the screen)"; return; }
    tmux -L "$tmux_socket" send-keys C-u C-l
    screen_until '^\$ ?$' >/dev/null  # capture-pane drops the trailing blank
    printf '%s\n' "$screen"
  }
  if screen_until '^READY' >/dev/null; then
    # Cases: what is typed, TAB for each TAB | the line after them, or with
    # "lists:" a word the second TAB lists. The directory has "my dir/",
    # "my dev", dev/, sub/ and file.
    while IFS='|' read -r keys want; do
      keys=${keys% } want=${want# }
      text=${keys%% TAB*} tabs=()
      [[ $keys == *' TAB TAB' ]] && tabs=(Tab Tab) || tabs=(Tab)
      screen=$(typed "$text" "${tabs[@]}")
      if [[ $want == lists:* ]]; then
        got=$(grep -v '^\$ ' <<<"$screen" | tr -s ' ' '\n')
        expect_has "editor: $keys" "$got" "${want#lists: }"
        expect "editor: $keys, no doubled slash" "$(grep -c '//' <<<"$got")" "0"
      else
        expect "editor: $keys" "$(grep '@$' <<<"$screen" | tail -1)" "\$ $want@"
      fi
    done <<'CASES'
quodle86 --host-dir my\ d TAB | quodle86 --host-dir my\ dir/
quodle86 --host-dir "my d TAB | quodle86 --host-dir "my dir"/
quodle86 --host-dir=my\ d TAB | quodle86 --host-dir=my\ dir/
quodle86 --line my\  TAB | quodle86 --line my\ d
quodle86 --line my\ d TAB TAB | lists: dir/
quodle86 my\ de TAB | quodle86 my\ dev 
quodle86 -d A=my\ d TAB | quodle86 -d A=my\ dir/
quodle86 --drive=A=s TAB | quodle86 --drive=A=sub/
quodle86 --line  TAB TAB | lists: /dev/
quodle86 --line t TAB | quodle86 --line tcp:
quodle86 --line=t TAB | quodle86 --line=tcp:
quodle86 --line=tcp:x TAB | quodle86 --line=tcp:x
quodle-host --line my\  TAB | quodle-host --line my\ d
quodle-host --dir my\ d TAB | quodle-host --dir my\ dir/
quodle-host --line  TAB TAB | lists: tcp:
CASES
  else
    echo "FAIL bash in tmux did not start"
    failures=$((failures + 1))
  fi
else
  echo "tmux not found: the line editor's cases are not run"
fi

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
echo "completion: all passed"
