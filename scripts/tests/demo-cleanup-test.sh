#!/usr/bin/env bash
# demo.sh stops the host it started however it ends: here its progress helper fails as it is
# sourced, an early exit under set -e, and neither simhostd nor the daemon of the demo's root may
# be left running.   demo-cleanup-test.sh SOURCE_DIR STAGE_DIR
set -euo pipefail
source_dir="$1"
stage="$2"
. "$(dirname "$0")/private-ns.sh"
work="$(mktemp -d)"
root="$work/root"
# The processes of the demo's root: simhostd by its command line, the daemon by its environment.
of_root() {
  local p
  for p in /proc/[0-9]*; do
    if { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | grep -qx "$root" ||
       { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "SHELVONX_SYSROOT=$root"; then
      echo "${p#/proc/}"
    fi
  done
}
cleanup() {
  local p
  for p in $(of_root); do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/default" "$tree/simhost/examples"
cp "$source_dir/scripts/demo.sh" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/build.sh"
chmod +x "$tree/scripts/build.sh"
printf 'false\n' >"$tree/scripts/changer-progress.sh"
ln -s "$stage" "$tree/build/default/stage"
cp "$source_dir/simhost/examples/demo-changer.plist" "$tree/simhost/examples/"

if SHELVONX_RATE=50 timeout 120 "$tree/scripts/demo.sh" "$root" >"$work/demo.log" 2>&1; then
  cat "$work/demo.log" >&2
  fail "demo.sh did not stop at its failing step"
fi
grep -q "system root: $root" "$work/demo.log" || { cat "$work/demo.log" >&2; fail "demo.sh ended before its host served"; }
left="$(of_root | tr '\n' ' ')"
[ -z "$left" ] || fail "demo.sh ended and left its host running (pids $left)"
status=0
"$stage/simhostctl" --root "$root" status >/dev/null 2>&1 || status=$?
[ "$status" -eq 69 ] || fail "a host still serves the demo's root (simhostctl status: $status)"
echo "demo.sh stopped its host on an early exit"
