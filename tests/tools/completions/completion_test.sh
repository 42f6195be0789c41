#!/usr/bin/env bash
# The generated bash completions in a non-interactive bash with
# bash-completion loaded, as an interactive shell would use them:
#
#   completion_test.sh COMPLETIONS_DIR
#
# COMPLETIONS_DIR holds dorvakctl and quilm-register (the build tree's, or
# /usr/share/bash-completion/completions). The programs must be on PATH:
# their --help is compared with what is offered.
set -uo pipefail
dir="$1"
failed=0
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
for tool in dorvakctl quilm-register; do
  # shellcheck disable=SC1090
  source "$dir/$tool"
done

# complete_words WORD...: what the completion offers for the command line
# WORD... (the last word being completed), one word a line.
complete_words() {
  local function
  function="$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')"
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}"
}

# expect DESCRIPTION WANTED WORD...: the completion of WORD... offers WANTED
# (a word, or several separated by spaces, all of them).
expect() {
  local description="$1" wanted="$2" offered word
  shift 2
  offered="$(complete_words "$@" | sort -u | tr '\n' ' ')"
  for word in $wanted; do
    if [[ " $offered" != *" $word "* ]]; then
      echo "FAIL $description: '$*' offers [$offered], not $word"
      failed=$((failed + 1))
      return
    fi
  done
  echo "ok   $description"
}

# Every option and command the help lists is offered.
help_options() { "$@" --help | grep -oE '^  (-[a-zA-Z0-9], )?--?[a-z0-9][a-z0-9-]*' | grep -oE -- '--?[a-z0-9-]+' | sort -u; }

for tool in dorvakctl quilm-register; do
  complete -p "$tool" >/dev/null || { echo "FAIL no completion registered for $tool"; failed=$((failed + 1)); }
done

expect "dorvakctl commands" "list info read export burn set-strings restore verify" dorvakctl ""
expect "dorvakctl command prefix" "burn" dorvakctl bu
expect "dorvakctl options" "$(help_options dorvakctl | tr '\n' ' ')" dorvakctl -
for command in list info read burn set-strings restore verify; do
  expect "dorvakctl $command options" "$(help_options dorvakctl "$command" | tr '\n' ' ')" dorvakctl "$command" -
done
expect "dorvakctl option before the command" "burn" dorvakctl --path 1-2 bu
expect "quilm-register options" "$(help_options quilm-register | tr '\n' ' ')" quilm-register -
expect "quilm-register --calib-format" "auto text image" quilm-register --calib-format ""

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/frames"
touch "$work/calib.txt"
cd "$work" || exit 1
expect "quilm-register --calib: files" "calib.txt" quilm-register --calib ""
expect "quilm-register --dir: folders" "frames" quilm-register --dir f
expect "dorvakctl burn FILE" "calib.txt" dorvakctl burn c

[ "$failed" -eq 0 ]
