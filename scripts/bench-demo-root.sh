# Sourced by the whole-system benchmarks: a fresh root ($root, named after $1) holding the demo
# changer, the staged programs ($bin), `ctl` for its simhostctl, the changer's folder ($store), and
# a trap that stops the host the caller starts ($host) and removes the root.
bin="$PWD/build/default/stage"
root="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
host=""
cleanup() {
  [ -n "$host" ] && kill -TERM "$host" 2>/dev/null && wait "$host" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
ctl() { "$bin/simhostctl" --root "$root" "$@"; }
"$bin/simhostd" init "$root" >/dev/null
ctl add-changer simhost/examples/demo-changer.plist --at-start >/dev/null
store="$root/Library/Changers/0050C2D0E1F20A01"
