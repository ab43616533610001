#!/usr/bin/env bash
# Each manual page names exactly the options its program's --help names, and the exit statuses
# its --help lists, so that a page cannot drift from the program.
#   man-options-test.sh STAGE_DIR MAN_SOURCE_DIR
set -uo pipefail
stage="$1"
man="$2"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Options named in a text: a dash or two, then a letter, not inside a word ("mount-changer").
# -h, --help and --version are every program's and checked apart.
options_in() {
  grep -oE '(^|[^[:alnum:]_-])--?[[:alpha:]][[:alnum:]-]*' | sed -E 's/^[^-]+//' |
    grep -vxE -- '-h|--help|--version' | sort -u
}
# The statuses of a help's "exit status:" text ("0 done, 1 failed, ...").
statuses_in_help() {
  sed -n '/exit status:/,$p' | tr '\n' ' ' | grep -oE '(: |, )[0-9]+ ' | tr -dc '0-9\n ' | tr -s ' ' '\n' |
    grep -v '^$' | sort -un
}
statuses_in_page() {
  sed -n '/^# EXIT STATUS/,/^# /p' | grep -oE '^\*[0-9]+\*$' | tr -d '*' | sort -un
}

# shelvonx: the general help and each command's own.
shelvonx_help() {
  "$stage/shelvonx" --help
  local command
  for command in $("$stage/shelvonx" --help | sed -n '/^commands:/,/^$/p' | grep -oE '^  [a-z-]+' ); do
    "$stage/shelvonx" "$command" --help
  done
}

check() {
  local page="$1" help_text="$2" program
  program="${page%.*}"
  [ -f "$man/$page.scd" ] || { fail "$page.scd is missing"; return; }
  [ -n "$help_text" ] || { fail "$program --help printed nothing"; return; }
  local page_text
  # An example line that runs another program (simhostctl beside simhostd) names its options.
  page_text="$(sed 's/\\_/_/g' "$man/$page.scd" |
    awk -v program="$program" '/^```/ { block = !block; next }
      block { line = $0; while (line ~ /^[A-Z_]+=[^ ]* /) sub(/^[^ ]+ /, "", line)
              split(line, words, " "); if (words[1] != program) next }
      { print }')"
  local want got
  want="$(options_in <<<"$help_text")"
  got="$(options_in <<<"$page_text")"
  if [ "$want" != "$got" ]; then
    fail "$page: the options differ from $program --help (< help, > page):"
    diff <(echo "$want") <(echo "$got") >&2
  fi
  grep -q -- '--help' <<<"$page_text" && grep -q -- '--version' <<<"$page_text" ||
    fail "$page: -h/--help or --version is not described"
  grep -q '^# EXAMPLES' <<<"$page_text" || fail "$page: no EXAMPLES section"
  want="$(statuses_in_help <<<"$help_text")"
  if [ -n "$want" ]; then
    got="$(statuses_in_page <<<"$page_text")"
    [ "$want" == "$got" ] || fail "$page: the exit statuses differ from $program --help: help $(echo $want), page $(echo $got)"
  fi
}

check shelvonx.1 "$(shelvonx_help)"
for page in shelvonx-prefs.1 changermenu.1 simhostd.8 changerhostd.8 simhostctl.8 cnidverify.8 fixchangernames.8 changerscan.8 \
            mount_TavrinChangerFileSystem.8 TavrinChangerFileSystemUtil.8 TavrinChangerBlankDiskUtil.8; do
  program="${page%.*}"
  if [ ! -x "$stage/$program" ]; then
    fail "$program is not built in $stage"
    continue
  fi
  check "$page" "$(QT_QPA_PLATFORM=offscreen "$stage/$program" --help 2>&1)"
done
# Every page in the folder is checked.
for source in "$man"/*.scd; do
  page="$(basename "$source" .scd)"
  case " shelvonx.1 shelvonx-prefs.1 changermenu.1 simhostd.8 changerhostd.8 simhostctl.8 cnidverify.8 fixchangernames.8 changerscan.8 mount_TavrinChangerFileSystem.8 TavrinChangerFileSystemUtil.8 TavrinChangerBlankDiskUtil.8 " in
    *" $page "*) ;;
    *) fail "$page has no program to check it against" ;;
  esac
done
[ "$failures" -eq 0 ] || exit 1
echo "every page's options and exit statuses match its program's --help"
