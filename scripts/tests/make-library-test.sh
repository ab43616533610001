#!/usr/bin/env bash
# make-library.sh writes the records of its discs as the daemon writes them: a small library laid
# out with its records starts with every disc known (no move, every entry in the changer volume),
# and the records, device files and the changers' volume tags equal those the daemon leaves after
# identifying the same discs itself.   make-library-test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
. "$(dirname "$0")/private-ns.sh"
bin="$source_dir/build/default/stage"
work="$(mktemp -d)"
host=""
cleanup() {
  if [ -n "$host" ]; then kill -TERM "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
changers=2
slots=3

# Runs the host of root $1 at 50x until `$2` holds (at most 300 s of real time), then stops it.
run_until() {
  local root="$1" done="$2" i reached=0
  "$bin/simhostd" run "$root" --rate 50 >/dev/null 2>&1 &
  host=$!
  for ((i = 0; i < 600; ++i)); do
    if eval "$done"; then reached=1; break; fi
    kill -0 "$host" 2>/dev/null || fail "the host of $root ended"
    sleep 0.5
  done
  kill -TERM "$host"; wait "$host" || true; host=""
  [ "$reached" = 1 ] || fail "$root: not done in 300 s: $done"
}
idle() {
  [ "$(SHELVONX_SYSROOT="$1" "$bin/shelvonx" --json list 2>/dev/null | grep -o '"mountPath": "/Volumes/' | wc -l)" -ge "$changers" ]
}
entries() { find "$1/Volumes" -mindepth 2 -maxdepth 2 -name 'Shelf *' 2>/dev/null | wc -l; }
returned() { [ "$(grep -c 'returned from drive' "$1/var/log/system.log" || true)" -ge $((changers * slots)) ]; }

known="$work/known"
"$source_dir/scripts/make-library.sh" "$known" "$changers" "$slots" >/dev/null
run_until "$known" "idle '$known' && [ \"\$(entries '$known')\" -eq $((changers * slots)) ]"
if grep -q 'loaded into drive' "$known/var/log/system.log"; then
  grep 'loaded into drive' "$known/var/log/system.log" >&2
  fail "discs of a library with records were moved"
fi

identified="$work/identified"
"$source_dir/scripts/make-library.sh" --descriptions-only "$identified" "$changers" "$slots" >/dev/null
[ -z "$(find "$identified/Library" -path '*/Discs/*')" ] || fail "--descriptions-only wrote records"
run_until "$identified" "returned '$identified' && idle '$identified'"

# What the daemon keeps of each disc, and the tags it gave the changer for it.
for g in 00F11B0000000001 00F11B0000000002; do
  diff -r "$known/Library/Changers/$g/Discs" "$identified/Library/Changers/$g/Discs" ||
    fail "changer $g: the records differ from the daemon's"
  listing() { (cd "$1/Library/Changers/$g/Root" && stat -c '%A %U %g %s %n' -- *); }
  diff <(listing "$known") <(listing "$identified") || fail "changer $g: the device files differ from the daemon's"
  tags() { grep -A1 -E '<key>(Primary|Alternate) Volume (Tag|Sequence)</key>' "$1/var/db/simhost/state/$g.plist"; }
  diff <(tags "$known") <(tags "$identified") || fail "changer $g: the volume tags differ from the daemon's"
done
echo "PASS"
