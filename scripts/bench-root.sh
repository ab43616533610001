# Sourced by the whole-system benchmarks: a fresh root ($root, named after $1), the staged
# programs ($bin), `ctl` for its simhostctl, `stop_host` for the host the caller starts ($host),
# and a trap that stops that host and removes the root.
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
