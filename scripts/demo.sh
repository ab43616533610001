#!/usr/bin/env bash
# Builds the system and runs it: a simulated Mac with a virtual changer, and the daemon.
# The system root is ./demo-root (or $1); SHELVONX_RATE speeds the clock up (default 1).
# Prints progress while the daemon identifies the changer's discs. Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default
root="$(realpath -m "${1:-demo-root}")"
bin="$PWD/build/default/stage"
if [ ! -x "$bin/simhostd" ]; then
  echo "the simulated host is not built yet" >&2
  exit 1
fi
ctl() { "$bin/simhostctl" --root "$root" "$@"; }
"$bin/simhostd" init "$root"
ctl add-changer simhost/examples/demo-changer.plist --at-start
guid=0050C2D0E1F20A01
store="$root/Library/Changers/$guid"

# The host goes with this script however it ends (Ctrl-C, an error under set -e, the end): it
# stops the daemon and takes its mounts down on SIGTERM.
host=""
stop_host() {
  if [ -n "$host" ]; then
    kill -TERM "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
    host=""
  fi
}
trap stop_host EXIT
trap 'exit 0' INT TERM
"$bin/simhostd" run "$root" --rate "${SHELVONX_RATE:-1}" &
host=$!
until ctl status >/dev/null 2>&1; do
  kill -0 "$host" 2>/dev/null || { wait "$host"; exit 1; }
  sleep 0.2
done
echo "system root: $root"
echo "watch the robot: $bin/simhostctl --root $root drives   (or: log -f)"
echo "talk to the daemon: SHELVONX_SYSROOT=$root $bin/shelvonx list"

# Progress: slots with a media info file against slots that hold a disc; settled when every
# disc is identified and back in its slot.
. scripts/changer-progress.sh
last=""
while kill -0 "$host" 2>/dev/null; do
  total=$(occupied)
  done_=$(recorded)
  line="identified $done_ of $total discs"
  if [ "$line" != "$last" ]; then
    echo "$line"
    last="$line"
  fi
  if [ "$total" -gt 0 ] && [ "$done_" -ge "$total" ] && drives_empty; then
    echo "the changer is idle: every disc is identified and back in its slot"
    volume=$(ctl mounts 2>/dev/null | awk '/ TChangerFS / { sub(/ +\/dev\/.*/, ""); print; exit }')
    if [ -n "$volume" ]; then
      echo "  the changer volume: $root$volume   (ls it; open a file and the robot loads its disc)"
    fi
    echo "  media info files:  $store/Discs"
    echo "  device files:      $store/Root"
    echo "  the robot:         $bin/simhostctl --root $root drives | slots | log -f"
    echo "Ctrl-C stops the system."
    break
  fi
  sleep 1
done
wait "$host"
