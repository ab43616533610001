#!/usr/bin/env bash
# Measures a host with 8 changers of 200 slots each: the time from the host's start until every
# changer is idle with its volume mounted (clock at RATE times real time, default 50), then, on a
# second start at real time, the CPU and memory that simhostd and the daemon use over SECONDS
# (default 60) of idling. Needs a built default preset, root and /dev/fuse (it runs in a private
# mount namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
rate="${1:-50}"
seconds="${2:-60}"
if [ -z "${SHELVONX_BENCH_NS:-}" ]; then
  exec env SHELVONX_BENCH_NS=1 unshare -m --propagation private "$0" "$@"
fi
. scripts/bench-root.sh bench-fleet
"$bin/simhostd" init "$root" >/dev/null
for i in 1 2 3 4 5 6 7 8; do
  cat >"$root/changer-$i.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>GUID</key><string>00F1EE700000000$i</string>
<key>Storage Elements</key><integer>200</integer>
<key>Robot Delay</key><real>4</real>
<key>Settle Delay</key><real>1</real>
<key>Drives</key><array><dict><key>DVD Features</key><integer>8</integer></dict><dict><key>DVD Features</key><integer>8</integer></dict></array>
<key>Discs</key><array/>
</dict></plist>
EOF
  ctl add-changer "$root/changer-$i.plist" --at-start >/dev/null
done


start_ns=$(date +%s%N)
start_host "$rate"
sim_start=$(clock_now)
until [ "$(idle_count)" -ge 8 ]; do sleep 0.1; done
end_ns=$(date +%s%N)
sim_end=$(clock_now)
stop_host

start_host 1
until [ "$(idle_count)" -ge 8 ]; do sleep 0.5; done
measure_idle "$seconds"

awk -v wall_ns=$((end_ns - start_ns)) -v s0="$sim_start" -v s1="$sim_end" -v rate="$rate" -v secs="$seconds" \
    -v h="$idle_host_ticks" -v d="$idle_daemon_ticks" -v hz="$(getconf CLK_TCK)" -v hrss="$host_rss_kb" \
    -v drss="$daemon_rss_kb" '
BEGIN {
  printf "8 changers x 200 slots\n"
  printf "  start to idle        %.1f s wall at %gx (%.0f s simulated)\n", wall_ns / 1e9, rate, s1 - s0
  printf "  idle CPU at 1x       simhostd %.2f%%, Discwarden %.2f%% (over %d s)\n", 100 * h / hz / secs, 100 * d / hz / secs, secs
  printf "  resident memory      simhostd %.1f MB, Discwarden %.1f MB\n", hrss / 1024, drss / 1024
}'
