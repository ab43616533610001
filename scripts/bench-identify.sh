#!/usr/bin/env bash
# Measures one identification pass of the demo changer: a fresh root, the host at RATE times real
# time (default 50), until every disc has a media info file and is back in its slot. Prints the
# wall time, the simulated time, the rate of identification against the mechanical bound (one arm:
# a move in, the settle and a move back a disc, from the changer's description), and the
# daemon's CPU time (its own and that of the utilities it ran). Needs a built default preset.
set -euo pipefail
cd "$(dirname "$0")/.."
rate="${1:-50}"
. scripts/bench-demo-root.sh bench-identify

# The changer's own delays, from its description (the host's defaults where it names none).
description_delay() {
  awk -v key="$1" -v fallback="$2" '
    $0 ~ "<key>" key "</key>" { getline; gsub(/<[^>]*>|[ \t]/, ""); value = $0 }
    END { print (value == "" ? fallback : value) }' simhost/examples/demo-changer.plist
}
robot=$(description_delay "Robot Delay" 4)
settle=$(description_delay "Settle Delay" 1)
start_ns=$(date +%s%N)
"$bin/simhostd" run "$root" --rate "$rate" >/dev/null &
host=$!
until ctl status >/dev/null 2>&1; do sleep 0.05; done
sim_start=$(clock_now)

occupied=$(ctl slots | awk '$1 ~ /^[0-9]+$/ && $2 != "empty"' | wc -l)
while :; do
  recorded=$(find "$store/Discs" -maxdepth 1 -name '[0-9]*.plist' 2>/dev/null | wc -l)
  if [ "$recorded" -ge "$occupied" ] &&
     ctl drives | awk '$1 ~ /^[0-9]+$/ && $3 != "-" { busy = 1 } END { exit busy }'; then
    break
  fi
  sleep 0.05
done
end_ns=$(date +%s%N)
sim_end=$(clock_now)
daemon=$(pgrep -f "$root/Library/StartupItems/Discwarden" | head -1)
read -r utime stime cutime cstime < <(awk '{ print $14, $15, $16, $17 }' "/proc/$daemon/stat")
ticks=$(getconf CLK_TCK)
moves=$(grep -c "loaded into drive" "$root/var/log/system.log" || true)

awk -v wall_ns=$((end_ns - start_ns)) -v s0="$sim_start" -v s1="$sim_end" -v discs="$occupied" \
    -v loads="$moves" -v u="$utime" -v s="$stime" -v cu="$cutime" -v cs="$cstime" -v hz="$ticks" -v rate="$rate" \
    -v robot="$robot" -v settle="$settle" '
BEGIN {
  wall = wall_ns / 1e9; sim = s1 - s0
  own = (u + s) / hz; kids = (cu + cs) / hz
  # One arm: a move in, the settle, a move back for every disc.
  perDisc = 2 * robot + settle
  bound = 60 / perDisc
  pace = discs / (sim / 60)
  printf "demo changer, %d discs, clock at %gx\n", discs, rate
  printf "  wall time            %.1f s\n", wall
  printf "  simulated time       %.0f s\n", sim
  printf "  loads                %d\n", loads
  printf "  identified           %.2f discs per simulated minute (robot bound %.2f)\n", pace, bound
  printf "  mechanical bound     %.2f discs per minute: %g s a move, %g s to settle, %g s a disc\n", bound, robot, settle, perDisc
  printf "  against the bound    %.1f%%\n", 100 * pace / bound
  printf "  daemon CPU           %.2f s own, %.2f s its utilities (%.2f%% of the wall time)\n", own, kids, 100 * own / wall
}'
