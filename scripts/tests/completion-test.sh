#!/usr/bin/env bash
# Drives the bash completion of shelvonx and simhostctl as bash does on Tab (COMP_WORDS,
# COMP_CWORD): first with no system running, where what would be asked of it completes to
# nothing and nothing is printed, then against a running root with the demo changer.
#   completion-test.sh SOURCE_DIR STAGE_DIR
set -uo pipefail
source_dir="$1"
stage="$2"
. "$(dirname "$0")/private-ns.sh"
work="$(mktemp -d)"
root="$work/root"
host=""
cleanup() {
  if [ -n "$host" ]; then kill -TERM "$host" 2>/dev/null; wait "$host" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

export PATH="$stage:$PATH"
. "$source_dir/completions/shelvonx"
. "$source_dir/completions/simhostctl"

# What Tab offers for a command line whose last word is the one being completed, one per line
# and sorted; what the completion printed on stderr goes to $work/stderr.
offers() {
  local function="_$1"
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>>"$work/stderr"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}
# expect WANT WORDS...: Tab on WORDS offers exactly WANT (lines, sorted).
expect() {
  local want="$1" got
  shift
  got="$(offers "$@")"
  [ "$got" == "$want" ] || fail "Tab on '$*' offered [$(echo $got)], expected [$(echo $want)]"
}
lines() { printf '%s\n' "$@" | sort; }

for command in shelvonx simhostctl; do
  [ "$(complete -p "$command")" == "complete -F _$command $command" ] || fail "no completion registered for $command"
done

# -------- no system
mkdir -p "$root"
export SHELVONX_SYSROOT="$root"
: >"$work/stderr"
expect "$(lines list info discs load unload mount-desktop format maintenance mount-changer identify rename options names version)" shelvonx ""
expect "$(lines maintenance mount-changer mount-desktop)" shelvonx m
expect "$(lines --bulk --help --json --timeout --version --wait)" shelvonx load 1 --
expect "$(lines --append-slot)" shelvonx --json format --a
expect "$(lines yes no)" shelvonx options 1 --automount ""
expect "" shelvonx load --timeout ""
expect "" shelvonx info ""
expect "" shelvonx unload 1 ""
expect "" simhostctl --root "$root" slots --changer ""
expect "" simhostctl --root "$root" remove --slot ""
expect "$(lines stuck-in-drive)" simhostctl --root "$root" set --slot 3 stuck-in-d
expect "$(lines status set slots)" simhostctl s
expect "$(lines --changer --help --json --root --slot --version)" simhostctl remove --
[ ! -s "$work/stderr" ] || fail "completion with no system running printed: $(cat "$work/stderr")"
out="$(shelvonx names 2>"$work/names.err")"
status=$?
[ "$status" -eq 3 ] && [ -z "$out" ] && [ ! -s "$work/names.err" ] ||
  fail "shelvonx names with no daemon: status $status, output [$out], errors [$(cat "$work/names.err")]; expected 3 and nothing"

# -------- a running root with the demo changer
simhostd init "$root" >"$work/init.log" 2>&1 || { cat "$work/init.log" >&2; fail "simhostd init failed"; exit 1; }
ctl() { simhostctl --root "$root" "$@"; }
ctl add-changer "$source_dir/simhost/examples/demo-changer.plist" --at-start >/dev/null
simhostd run "$root" --rate 50 >"$work/run.log" 2>&1 &
host=$!
store="$root/Library/Changers/0050C2D0E1F20A01"
. "$source_dir/scripts/changer-progress.sh"
deadline=$((SECONDS + 240))
until settled; do
  kill -0 "$host" 2>/dev/null || { cat "$work/run.log" >&2; fail "simhostd ended"; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { cat "$work/run.log" >&2; fail "the demo changer's discs were not identified in time"; exit 1; }
  sleep 0.5
done

guid=0050C2D0E1F20A01
[ "$(shelvonx names)" == "$guid"$'\t'"Brennix E40" ] || fail "shelvonx names printed [$(shelvonx names)]"
# The occupied slots as the host sees them (from 0), as shelvonx counts them (from 1).
occupied_slots="$(ctl slots | awk '$1 ~ /^[0-9]+$/ && $2 != "empty" { print $1 + 1 }' | sort)"
[ "$(shelvonx names 1 | cut -f1 | sort)" == "$occupied_slots" ] || fail "shelvonx names 1 does not list the occupied slots"
shelvonx names "Brennix E40" | grep -qx $'1\tPhotos 2003' || fail "shelvonx names does not give slot 1's entry"

: >"$work/stderr"
expect "$(lines "$guid" 'Brennix\ E40')" shelvonx info ""
expect 'Brennix\ E40' shelvonx discs Br
expect 'Brennix\ E40' shelvonx discs '"Bren'
expect "$guid" shelvonx --json load --wait 00
expect "$occupied_slots" shelvonx identify --wait "$guid" ""
expect "$occupied_slots" shelvonx format '"Brennix E40"' ""
expect "$occupied_slots" shelvonx maintenance 'Brennix\ E40' ""
expect "" shelvonx format 1 4 ""
expect "$(lines 'Photos\ 2003' 'Photos\ 2004' 'Photos\ 2005')" shelvonx unload 1 Pho
expect "$(grep '^1' <<<"$occupied_slots")" shelvonx mount-desktop 1 2 1
expect "$guid" simhostctl --root "$root" slots --changer ""
expect "$guid" simhostctl drives --root "$root" --changer 0050
expect "$(seq 0 39 | sort)" simhostctl --root "$root" insert --changer "$guid" --slot ""
expect "$(ctl knobs | awk '{ print $1 }' | sort)" simhostctl --root "$root" set ""
expect "" simhostctl --root "$root" set robot-delay ""
[ ! -s "$work/stderr" ] || fail "completion printed: $(cat "$work/stderr")"

[ "$failures" -eq 0 ] || exit 1
echo "completion offers commands, options, changers, slots and knobs, and nothing when no system runs"
