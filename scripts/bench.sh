#!/usr/bin/env bash
# Measures the system and writes docs/PERFORMANCE.md: every benchmark binary and the scripted
# whole-system runs, each figure beside its goal. Needs root and /dev/fuse (the changer volume
# figures mount a real FUSE volume in a private mount namespace). Four to six minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default >/dev/null
b="$PWD/build/default"
out=docs/PERFORMANCE.md
work="$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

step() { echo "bench: $*" >&2; }
# A Google Benchmark column of one row, from its CSV output: csv NAME-PATTERN COLUMN FILE.
csv() {
  awk -F, -v pattern="$1" -v column="$2" '
    /^name,/ { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); index_of[$i] = i }; next }
    !/^"/ { next }  # what the programs a benchmark starts print on the same output
    { name = $1; gsub(/"/, "", name) }
    name ~ pattern { print $(index_of[column]); exit }' "$3"
}
bench_csv() {
  local file="$1"
  shift
  "$@" --benchmark_format=csv >"$file" 2>/dev/null
}

step "identifying the demo changer"
scripts/bench-identify.sh 50 >"$work/identify.txt"
step "the request server"
bench_csv "$work/requests.csv" "$b/Discwarden/bench/requests_bench"
step "the changer volume"
unshare -m --propagation private "$b/simhost/fuse/bench/changervolume_bench" --benchmark_format=csv \
  >"$work/volume.csv" 2>/dev/null
step "the command port"
# Apart: the CSV output wants one set of counters per run.
bench_csv "$work/commands.csv" "$b/ClientLib/client_commands_bench" "$b/stage" "$PWD" \
  --benchmark_filter='GetInfoForChangerGUID|GtcdOnOnePort'
bench_csv "$work/idle.csv" "$b/ClientLib/client_commands_bench" "$b/stage" "$PWD" --benchmark_filter='DaemonCpuIdle'
step "8 changers of 200 slots (about two and a half minutes)"
scripts/bench-fleet.sh 50 60 >"$work/fleet.txt"
cnid_bench="$b/Discwarden/CNIDMapping/bench/cnid_bench"
if [ -x "$cnid_bench" ]; then
  step "CNID look-ups in large folders"
  "$cnid_bench" --benchmark_color=false 2>/dev/null | grep -E '^(Benchmark|-|BM_)' >"$work/cnid.txt"
fi

# ---- figures
us() { awk -v ns="$1" 'BEGIN { printf "%.0f µs", ns / 1000 }'; }
ms() { awk -v v="$1" 'BEGIN { printf "%.2f ms", v }'; }
field() { sed -n "s/^ *$1 *//p" "$2" | head -1; }

identify_cpu=$(awk '/daemon CPU/ { print $3 }' "$work/identify.txt")
identify_sim=$(awk '/simulated time/ { print $3 }' "$work/identify.txt")
identify_wall=$(awk '/^ *wall time/ { print $3 }' "$work/identify.txt")
identify_share=$(awk -v c="$identify_cpu" -v s="$identify_sim" 'BEGIN { printf "%.2f%%", 100 * c / s }')
identify_rate=$(awk '/per simulated minute/ { sub(/\)$/, "", $9); print $2 " discs/min (robot bound " $9 ")" }' "$work/identify.txt")

mounted_ns=$(csv '^RequestOfAMountedDisc' real_time "$work/requests.csv")
loaded_ns=$(csv '^RequestToReadyOfALoadedDisc' real_time "$work/requests.csv")
listing_ms=$(csv '^LongListing' real_time "$work/volume.csv")
listing_opens=$(csv '^LongListing' 'OpenEntry calls' "$work/volume.csv")
direct_bps=$(csv '^ReadDirect/' bytes_per_second "$work/volume.csv")
volume_bps=$(csv '^ReadThroughVolumeWarm' bytes_per_second "$work/volume.csv")
direct_disk_bps=$(csv '^ReadDirectFromDisk' bytes_per_second "$work/volume.csv")
volume_disk_bps=$(csv '^ReadThroughVolumeFromDisk' bytes_per_second "$work/volume.csv")
read_ratio=$(awk -v a="$volume_bps" -v b="$direct_bps" 'BEGIN { printf "%.0f%%", 100 * a / b }')
read_disk_ratio=$(awk -v a="$volume_disk_bps" -v b="$direct_disk_bps" 'BEGIN { printf "%.0f%%", 100 * a / b }')
mbps() { awk -v v="$1" 'BEGIN { printf "%.0f MB/s", v / 1e6 }'; }
gtcd_lib_ns=$(csv 'GetInfoForChangerGUID.*median' real_time "$work/commands.csv")
gtcd_port_ns=$(csv 'GtcdOnOnePort.*median' real_time "$work/commands.csv")
clients8=$(csv 'GetInfoForChangerGUID.*threads:8' items_per_second "$work/commands.csv")
idle10=$(csv 'DaemonCpuIdle' idle_cpu_ms_per_10s "$work/idle.csv")
polled10=$(csv 'DaemonCpuIdle' polled_cpu_ms_per_10s "$work/idle.csv")
fleet_start=$(field "start to idle" "$work/fleet.txt")
fleet_cpu=$(field "idle CPU at 1x" "$work/fleet.txt")
fleet_rss=$(field "resident memory" "$work/fleet.txt")

{
  echo "# Performance"
  echo
  echo "Written by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores"
  echo "($(awk -F: '/model name/ { sub(/^ +/, "", $2); print $2; exit }' /proc/cpuinfo)),"
  echo "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) of memory, $(uname -sr), a debug-free default build."
  echo "Run it again with \`scripts/bench.sh\` (root, /dev/fuse; four to six minutes)."
  echo
  echo "| what | figure | goal |"
  echo "|---|---|---|"
  echo "| identifying the 33 discs of the demo changer: the daemon's CPU against the robot's and the fixed waits | $identify_cpu s of CPU in $identify_sim s of clock = $identify_share | under 1% |"
  echo "| the same pass: discs identified per minute of the clock | $identify_rate | the robot's bound |"
  echo "| the same pass at 50 times real time | $identify_wall s wall | — |"
  echo "| a request for a disc already mounted, to its answer | $(us "$mounted_ns") | under 5 ms added by the daemon |"
  echo "| request to ready of a disc in a drive (mounted by the daemon meanwhile) | $(us "$loaded_ns") | — |"
  echo "| \`ls -l\` of a 200-entry changer volume, warm | $(ms "$listing_ms"), $listing_opens discs opened | under 20 ms, no disc moves |"
  echo "| reading a 100 MB file through the changer volume, against the partition's folder (page cache) | $(mbps "$volume_bps") against $(mbps "$direct_bps") = $read_ratio | at least 50% |"
  echo "| the same, cold (from the disk) | $(mbps "$volume_disk_bps") against $(mbps "$direct_disk_bps") = $read_disk_ratio | at least 50% |"
  echo "| \`gtcd\` round trip through the client library (median) | $(us "$gtcd_lib_ns") | under 200 µs |"
  echo "| \`gtcd\` round trip on an open port (median) | $(us "$gtcd_port_ns") | — |"
  echo "| 8 clients at once through the client library | $(awk -v v="$clients8" 'BEGIN { printf "%.0f", v }') commands/s | at least 5 000/s |"
  echo "| the daemon's CPU idle, and polled by \`gtgl\` every 2 s as the pane does (per 10 s) | $(awk -v a="$idle10" -v b="$polled10" 'BEGIN { printf "%.1f ms idle, %.1f ms polled", a, b }') | unchanged by the poll |"
  echo "| 8 changers × 200 slots: host start to every changer idle with its volume | $fleet_start | — |"
  echo "| 8 changers × 200 slots idle at real time: CPU | $fleet_cpu | under 0.5% together |"
  echo "| the same: resident memory | $fleet_rss | under 20 MB together |"
  if [ -f "$work/cnid.txt" ]; then
    echo
    echo "CNID look-ups and listings in one folder of N items (\`cnid_bench\`; the last argument: 0 walks the"
    echo "folder's child list, 1 uses the folder index):"
    echo
    echo '```'
    cat "$work/cnid.txt"
    echo '```'
  fi
} >"$out"
step "wrote $out"
cat "$out"
