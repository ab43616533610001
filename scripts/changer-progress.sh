# Sourced: how far the daemon is with a changer. Needs `ctl` (simhostctl of the root) and
# `store` (the changer's folder in the root's Library/Changers).
occupied() { ctl slots 2>/dev/null | awk '$1 ~ /^[0-9]+$/ && $2 != "empty"' | wc -l; }
recorded() { find "$store/Discs" -maxdepth 1 -name '[0-9][0-9][0-9][0-9][0-9].plist' 2>/dev/null | wc -l; }
drives_empty() { ctl drives 2>/dev/null | awk '$1 ~ /^[0-9]+$/ && $3 != "-" { busy = 1 } END { exit busy }'; }
# Settled: every disc has its media info file and is back in its slot.
settled() { [ "$(occupied)" -gt 0 ] && [ "$(recorded)" -ge "$(occupied)" ] && drives_empty; }
