#!/usr/bin/env bash
# Measures a library of CHANGERS changers of SLOTS slots (default 16 x 1000) whose discs are all
# identified already (scripts/make-library.sh lays it out once and keeps it in
# build/default/library-CHANGERSxSLOTS; remove that folder to lay it out anew): the time from the
# host's start until every changer is idle with its volume mounted (clock at RATE times real time,
# default 50); on a second start at real time the CPU and memory of simhostd and the daemon over
# SECONDS (default 60) of idling, and `ls -l` of one changer volume, warm; and the robot's moves
# over both starts (there should be none). Each run works on a copy of the kept library. Needs a
# built default preset, root and /dev/fuse (it runs in a private mount namespace).
#
#   scripts/bench-library.sh [RATE [SECONDS [CHANGERS [SLOTS]]]]
set -euo pipefail
cd "$(dirname "$0")/.."
rate="${1:-50}"
seconds="${2:-60}"
changers="${3:-16}"
slots="${4:-1000}"
if [ -z "${SHELVONX_BENCH_NS:-}" ]; then
  exec env SHELVONX_BENCH_NS=1 unshare -m --propagation private "$0" "$@"
fi
kept="$PWD/build/default/library-${changers}x${slots}"
if [ ! -f "$kept/.complete" ]; then
  rm -rf "$kept"
  echo "bench-library: laying out $changers changers of $slots identified discs in $kept" >&2
  scripts/make-library.sh "$kept" "$changers" "$slots" >/dev/null
  touch "$kept/.complete"
fi
. scripts/bench-root.sh bench-library
cp -a "$kept/." "$root/"
rm -f "$root/.complete"
# The programs as built now, the store as the identification left it.
"$bin/simhostd" init "$root" >/dev/null

moves() { grep -c 'loaded into drive' "$root/var/log/system.log" || true; }

moves0=$(moves)
start_ns=$(date +%s%N)
start_host "$rate"
sim_start=$(clock_now)
# Bounded: at 50x on a loaded machine a changer's volume may miss the daemon's time-outs for good.
wait_idle() {
  local deadline=$(($(date +%s) + 300))
  until [ "$(idle_count)" -ge "$changers" ]; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "bench-library: $(idle_count) of $changers changers idle with their volume after 300 s:" >&2
      grep -E 'timeout|unable' "$root/var/log/system.log" | tail -5 >&2
      exit 1
    fi
    sleep "$1"
  done
}
wait_idle 0.05
end_ns=$(date +%s%N)
sim_end=$(clock_now)
stop_host

start_host 1
wait_idle 0.5
measure_idle "$seconds"

# `ls -l` of the first changer's volume: once to warm it, then the median of 9.
volume="$root$(ctl volumes | sed -n -E '2s/  +[0-9A-F]{16}  .*//p')"
entries=$(ls -A "$volume" | wc -l)
times=()
for i in 0 1 2 3 4 5 6 7 8 9; do
  t0=$(date +%s%N)
  ls -l "$volume" >/dev/null
  t1=$(date +%s%N)
  [ "$i" -gt 0 ] && times+=($((t1 - t0)))
done
ls_ns=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 5p)
moved=$(($(moves) - moves0))
stop_host

awk -v wall_ns=$((end_ns - start_ns)) -v s0="$sim_start" -v s1="$sim_end" -v rate="$rate" -v secs="$seconds" \
    -v h="$idle_host_ticks" -v d="$idle_daemon_ticks" -v hz="$(getconf CLK_TCK)" -v hrss="$host_rss_kb" \
    -v drss="$daemon_rss_kb" \
    -v changers="$changers" -v slots="$slots" -v entries="$entries" -v ls_ns="$ls_ns" -v moved="$moved" '
BEGIN {
  printf "%d changers x %d slots, every disc identified\n", changers, slots
  printf "  start to idle        %.1f s wall at %gx (%.0f s simulated)\n", wall_ns / 1e9, rate, s1 - s0
  printf "  idle CPU at 1x       simhostd %.2f%%, Discwarden %.2f%%, together %.2f%% (over %d s)\n", 100 * h / hz / secs, 100 * d / hz / secs, 100 * (h + d) / hz / secs, secs
  printf "  resident memory      simhostd %.1f MB, Discwarden %.1f MB, together %.1f MB\n", hrss / 1024, drss / 1024, (hrss + drss) / 1024
  printf "  ls -l of a volume    %.1f ms warm, %d entries (median of 9)\n", ls_ns / 1e6, entries
  printf "  robot moves          %d\n", moved
}'
