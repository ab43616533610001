# Sourced by the whole-system benchmarks: a fresh root ($root, named after $1), the staged
# programs ($bin), `ctl` for its simhostctl, `start_host` and `stop_host` for its simhostd ($host),
# `clock_now`, `idle_count`, `measure_idle`, and a trap that stops the host and removes the root.
bin="$PWD/build/default/stage"
root="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
host=""
stop_host() {
  if [ -n "$host" ]; then
    kill -TERM "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
    host=""
  fi
}
cleanup() {
  stop_host
  rm -rf "$root"
}
trap cleanup EXIT
ctl() { "$bin/simhostctl" --root "$root" "$@"; }
clock_now() { ctl clock | awk '{ print $2 }'; }
# Starts simhostd on the root at clock rate $1 and waits until it answers.
start_host() {
  "$bin/simhostd" run "$root" --rate "$1" >/dev/null 2>&1 &
  host=$!
  until ctl status >/dev/null 2>&1; do sleep 0.02; done
}
# The changers idle with their volume: listed by the daemon (only idle changers are) with a mount
# path.
idle_count() {
  SHELVONX_SYSROOT="$root" "$bin/shelvonx" --json list 2>/dev/null | grep -o '"mountPath": "/Volumes/[^"]*"' | wc -l
}
# After 5 s to settle, $1 seconds of the running host and its daemon: sets idle_host_ticks and
# idle_daemon_ticks (CPU in clock ticks) and host_rss_kb and daemon_rss_kb at the end.
measure_idle() {
  sleep 5
  local daemon h0 d0
  daemon=$(pgrep -f "$root/Library/StartupItems/Discwarden" | head -1)
  h0=$(cpu_ticks "$host")
  d0=$(cpu_ticks "$daemon")
  sleep "$1"
  idle_host_ticks=$(($(cpu_ticks "$host") - h0))
  idle_daemon_ticks=$(($(cpu_ticks "$daemon") - d0))
  host_rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$host/status")
  daemon_rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status")
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
