#!/bin/bash
# The manual page and the bash completion against krent's own --help-all, so that neither drifts from krent:
# every command has its section with an example, every option of a command is described in that section and
# nothing else is, the exit statuses match; the completion offers exactly the commands, each command's
# options and the values each option takes.
# Usage: docs_test.sh KRENT SOURCE_DIR WORK
set -uo pipefail
krent=$(realpath "$1")
source_dir=$(realpath "$2")
work=$3
manual=$source_dir/docs/krent.1.scd
completion=$source_dir/resources/bash-completion/krent
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$krent" --help-all >help.txt 2>&1 || { echo "FAIL: krent --help-all"; exit 1; }
# "COMMAND OPTION" per line, the options of each command as its help lists them.
awk '/^Subcommands:/ { on = 1; next }
     on && /^[a-z][a-z0-9-]*$/ { command = $1; print command, "."; next }
     on && command != "" && /^    --[a-z]/ { sub(/^ +/, ""); sub(/[ ].*$/, ""); print command, $0 }' \
  help.txt >options.txt
commands=$(awk '$2 == "." { print $1 }' options.txt)
[ -n "$commands" ] || fail "no commands found in krent --help-all"

# The manual page: the options named in bold in each command's section.
awk '/^## / { command = $2; next }
     /^# / { command = "" }
     command != "" {
       line = $0
       while (match(line, /\*--[a-z-]+\*/)) {
         print command, substr(line, RSTART + 1, RLENGTH - 2)
         line = substr(line, RSTART + RLENGTH)
       }
     }' "$manual" | sort -u >manual-options.txt
for command in $commands; do
  grep -q "^## $command\$" "$manual" || { fail "the manual page has no section for krent $command"; continue; }
  section=$(awk -v c="$command" '/^#/ { on = ($0 == "## " c) } on' "$manual")
  grep -q "^krent $command " <<<"$section" || fail "the manual page's section of $command has no example"
done
diff <(awk '$2 != "."' options.txt | sort -u) manual-options.txt >options.diff ||
  fail "options of krent --help-all (<) and of the manual page's command sections (>) differ: $(cat options.diff)"
for option in --help --help-all --version; do
  grep -q "^\*$option\*\|, \*$option\*" "$manual" || fail "the manual page does not describe krent $option"
done
statuses=$(sed -n 's/^  \([0-9]\)  .*/\1/p' help.txt | tr '\n' ' ')
manual_statuses=$(awk '/^# EXIT STATUS/ { on = 1; next } /^# / { on = 0 } on && /^\*[0-9]+\*$/' "$manual" |
  tr -d '*' | tr '\n' ' ')
[ -n "$statuses" ] && [ "$statuses" = "$manual_statuses" ] ||
  fail "exit statuses: krent --help-all gives '$statuses', the manual page '$manual_statuses'"
if command -v scdoc >/dev/null; then
  scdoc <"$manual" >krent.1 2>scdoc.txt || fail "scdoc refused the manual page: $(cat scdoc.txt)"
fi

# The completion, in a shell as bash-completion would run it.
mkdir -p "out dir" cells
touch sprites.png sprites.tub
complete_line() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _krent
           printf "%s\n" "${COMPREPLY[@]}"' - "$completion" "$krent" "$@" 2>&1 | sort
}
expect_completion() {
  local expected=$1
  shift
  local got
  got=$(complete_line "$@")
  [ "$got" = "$(sort <<<"$expected")" ] || fail "completing 'krent $*': got [$(echo $got)], expected [$(echo $expected)]"
}
expect_completion "$commands" ""
expect_completion "$(printf '%s\n' --help --help-all --version)" --
for command in $commands; do
  expect_completion "$(awk -v c="$command" '$1 == c && $2 != "." { print $2 }' options.txt; echo --help)" \
    "$command" --
done
expect_completion "$(seq 1 50)" save --columns ""
expect_completion "$(printf '%s\n' 4 40 41 42 43 44 45 46 47 48 49)" join --rows 4
expect_completion "$(printf '%s\n' "out dir" cells)" split --out-dir ""
expect_completion "$(printf '%s\n' sprites.png sprites.tub)" save --frame sprites.
expect_completion "" thumbnail --size ""
expect_completion "$(printf '%s\n' random incremental angular pressure velocity)" join --selection ""

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the manual page and the completion match krent --help-all"
