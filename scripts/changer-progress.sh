# Sourced: how far the daemon is with a changer. Needs `ctl` (simhostctl of the root) and
# `store` (the changer's folder in the root's Library/Changers).
occupied() { ctl slots 2>/dev/null | awk '$1 ~ /^[0-9]+$/ && $2 != "empty"' | wc -l; }
recorded() { find "$store/Discs" -maxdepth 1 -name '[0-9][0-9][0-9][0-9][0-9].plist' 2>/dev/null | wc -l; }
drives_empty() { ctl drives 2>/dev/null | awk '$1 ~ /^[0-9]+$/ && $3 != "-" { busy = 1 } END { exit busy }'; }
# Settled: every disc has its media info file and is back in its slot.
settled() { [ "$(occupied)" -gt 0 ] && [ "$(recorded)" -ge "$(occupied)" ] && drives_empty; }
# Waits until settled, at most $1 seconds, while the host ($host) runs; on failure shows the host's
# log ($2) and ends through the caller's `fail`.
await_settled() {
  local deadline=$((SECONDS + $1))
  until settled; do
    kill -0 "$host" 2>/dev/null || { cat "$2" >&2; fail "the installed simhostd ended"; }
    [ "$SECONDS" -lt "$deadline" ] || { cat "$2" >&2; fail "the demo changer's discs were not identified in time"; }
    sleep 0.5
  done
}
