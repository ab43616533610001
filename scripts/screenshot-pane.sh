#!/usr/bin/env bash
# Draws the preference pane offscreen over the demo changer once the daemon has identified its
# discs, and saves the window as docs/pane.png (or $1). The simulated host runs at RATE times real
# time (default 50) on a fresh root that is removed afterwards. Needs a built tree
# (scripts/build.sh default).
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-docs/pane.png}")"
rate="${RATE:-50}"
bin="$PWD/build/default/stage"
for program in simhostd simhostctl shelvonx-prefs; do
  [ -x "$bin/$program" ] || { echo "screenshot-pane: $bin/$program is not built" >&2; exit 1; }
done
root="$(mktemp -d /tmp/pane-shot.XXXXXX)"
host=""
# Set before anything can fail: the root and the host go however the script ends.
cleanup() {
  if [ -n "$host" ]; then kill -TERM "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
ctl() { "$bin/simhostctl" --root "$root" "$@"; }
"$bin/simhostd" init "$root" >/dev/null
ctl add-changer simhost/examples/demo-changer.plist --at-start >/dev/null
"$bin/simhostd" run "$root" --rate "$rate" >/dev/null &
host=$!
until ctl status >/dev/null 2>&1; do
  kill -0 "$host" 2>/dev/null || { echo "screenshot-pane: the host did not start" >&2; exit 1; }
  sleep 0.2
done

# Settled when every disc has its media info file and the drives are empty.
store="$root/Library/Changers/0050C2D0E1F20A01"
. scripts/changer-progress.sh
deadline=$((SECONDS + 600))
until settled; do
  [ $SECONDS -lt $deadline ] || { echo "screenshot-pane: the discs were not identified in time" >&2; exit 1; }
  sleep 1
done

mkdir -p "$(dirname "$out")"
QT_QPA_PLATFORM=offscreen SHELVONX_SYSROOT="$root" \
  "$bin/shelvonx-prefs" --screenshot "$out" --select 2 --wait 600
echo "saved $out"
