#!/usr/bin/env bash
# Measures the system and writes docs/PERFORMANCE.md: every benchmark binary and the scripted
# whole-system runs, each figure beside its goal. Needs root and /dev/fuse (the changer volume
# figures mount a real FUSE volume in a private mount namespace). Seven to ten minutes on two cores.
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
step "first byte of a disc in its slot, clock at 50x and at 1x (about a minute)"
scripts/bench-first-byte.sh 50 6 >"$work/first-byte-50.txt"
scripts/bench-first-byte.sh 50 3 1 >"$work/first-byte-1.txt"
step "the request server"
bench_csv "$work/requests.csv" "$b/Discwarden/bench/requests_bench"
step "the changer volume"
unshare -m --propagation private "$b/simhost/fuse/bench/changervolume_bench" --benchmark_format=csv \
  >"$work/volume.csv" 2>/dev/null
step "the command port"
port_load=$(cut -d' ' -f1-3 /proc/loadavg)
port_time=$(date -u '+%Y-%m-%d %H:%M UTC')
# Apart: the CSV output wants one set of counters per run.
bench_csv "$work/commands.csv" "$b/ClientLib/client_commands_bench" "$b/stage" "$PWD" \
  --benchmark_filter='GetInfoForChangerGUID|GtcdOnOnePort|BareSocket'
bench_csv "$work/idle.csv" "$b/ClientLib/client_commands_bench" "$b/stage" "$PWD" --benchmark_filter='DaemonCpuIdle'
step "8 changers of 200 slots (about two and a half minutes)"
scripts/bench-fleet.sh 50 60 >"$work/fleet.txt"
step "16 changers of 1000 identified discs (about three minutes; the first run lays the library out)"
scripts/bench-library.sh 50 60 >"$work/library.txt"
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
identify_rate=$(awk '/per simulated minute/ { print $2 " discs/min" }' "$work/identify.txt")
identify_bound=$(awk '/mechanical bound/ { sub(/^ *mechanical bound */, ""); print }' "$work/identify.txt")
identify_ratio=$(awk '/against the bound/ { print $4 }' "$work/identify.txt")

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
bare_ns=$(csv 'BareSocketRoundTrip.*median' real_time "$work/commands.csv")
bare_connect_ns=$(csv 'BareSocketConnectPerRequest.*median' real_time "$work/commands.csv")
bare8=$(csv 'BareSocketRoundTrip.*threads:8' items_per_second "$work/commands.csv")
bare_connect8=$(csv 'BareSocketConnectPerRequest.*threads:8' items_per_second "$work/commands.csv")
port8=$(csv 'GtcdOnOnePort.*threads:8' items_per_second "$work/commands.csv")
times() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f×", a / b }'; }
per_s() { awk -v v="$1" 'BEGIN { printf "%.0f/s", v }'; }
idle10=$(csv 'DaemonCpuIdle' idle_cpu_ms_per_10s "$work/idle.csv")
polled10=$(csv 'DaemonCpuIdle' polled_cpu_ms_per_10s "$work/idle.csv")
# "mean X s, worst Y s past the mechanical time (first byte mean Z s)" from a bench-first-byte.sh run.
first_byte() {
  awk '/^first byte over/ { gsub(/,/, ""); print "mean " $17 " s, worst " $20 " s past it (first byte " $9 " s on average)" }' "$1"
}
fleet_start=$(field "start to idle" "$work/fleet.txt")
fleet_cpu=$(field "idle CPU at 1x" "$work/fleet.txt")
fleet_rss=$(field "resident memory" "$work/fleet.txt")
library_start=$(field "start to idle" "$work/library.txt")
library_cpu=$(field "idle CPU at 1x" "$work/library.txt")
library_rss=$(field "resident memory" "$work/library.txt")
library_ls=$(field "ls -l of a volume" "$work/library.txt")
library_moves=$(field "robot moves" "$work/library.txt")

{
  echo "# Performance"
  echo
  echo "Written by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores"
  echo "($(awk -F: '/model name/ { sub(/^ +/, "", $2); print $2; exit }' /proc/cpuinfo)),"
  echo "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) of memory, $(uname -sr), a debug-free default build."
  echo "Run it again with \`scripts/bench.sh\` (root, /dev/fuse; seven to ten minutes)."
  echo
  echo "| what | figure | goal |"
  echo "|---|---|---|"
  echo "| identifying the 33 discs of the demo changer: the daemon's CPU against the robot's and the fixed waits | $identify_cpu s of CPU in $identify_sim s of clock = $identify_share | under 1% |"
  echo "| the same pass: discs identified per minute of the clock, against the mechanical bound ($identify_bound) | $identify_rate = $identify_ratio of the bound | at least 95% of the bound |"
  echo "| the same pass at 50 times real time | $identify_wall s wall | — |"
  echo "| first byte of a disc in its slot, 6 discs at 50x, against the mechanical time (a move and the settle, plus a return when both drives are busy) | $(first_byte "$work/first-byte-50.txt") | the mechanical time + 0.5 s |"
  echo "| the same, 3 discs at 1x | $(first_byte "$work/first-byte-1.txt") | the mechanical time + 0.5 s |"
  echo "| a request for a disc already mounted, to its answer | $(us "$mounted_ns") | under 5 ms added by the daemon |"
  echo "| request to ready of a disc in a drive (mounted by the daemon meanwhile) | $(us "$loaded_ns") | — |"
  echo "| \`ls -l\` of a 200-entry changer volume, warm | $(ms "$listing_ms"), $listing_opens discs opened | under 20 ms, no disc moves |"
  echo "| reading a 100 MB file through the changer volume, against the partition's folder (page cache) | $(mbps "$volume_bps") against $(mbps "$direct_bps") = $read_ratio | at least 50% |"
  echo "| the same, cold (from the disk) | $(mbps "$volume_disk_bps") against $(mbps "$direct_disk_bps") = $read_disk_ratio | at least 50% |"
  echo "| \`gtcd\` round trip through the client library (median), against a bare Unix-socket round trip of its bytes on an open connection in the same run | $(us "$gtcd_lib_ns") against $(us "$bare_ns") = $(times "$gtcd_lib_ns" "$bare_ns") | at most 40 µs |"
  echo "| \`gtcd\` on one remote port (median), against the bare round trip with a connection per request as the port makes | $(us "$gtcd_port_ns") against $(us "$bare_connect_ns") = $(times "$gtcd_port_ns" "$bare_connect_ns") | — |"
  echo "| 8 clients at once through the client library, against 8 bare clients on open connections | $(per_s "$clients8") against $(per_s "$bare8"): the bare ones $(times "$bare8" "$clients8") as many | at least 30 000/s |"
  echo "| 8 clients on their own remote ports, against 8 bare clients with a connection per request | $(per_s "$port8") against $(per_s "$bare_connect8"): the bare ones $(times "$bare_connect8" "$port8") as many | — |"
  echo "| the daemon's CPU idle, and polled by \`gtgl\` every 2 s as the pane does (per 10 s) | $(awk -v a="$idle10" -v b="$polled10" 'BEGIN { printf "%.1f ms idle, %.1f ms polled", a, b }') | unchanged by the poll |"
  echo "| 8 changers × 200 slots: host start to every changer idle with its volume | $fleet_start | — |"
  echo "| 8 changers × 200 slots idle at real time: CPU | $fleet_cpu | under 0.5% together |"
  echo "| the same: resident memory | $fleet_rss | under 20 MB together |"
  echo "| 16 changers × 1000 slots, every disc identified (\`scripts/bench-library.sh 50 60\`): host start to every changer idle with its volume | $library_start | at most 3 s wall at 50x |"
  echo "| the same library idle at real time: CPU | $library_cpu | at most 0.5% together |"
  echo "| the same: resident memory | $library_rss | at most 64 MB together |"
  echo "| the same: \`ls -l\` of a 1000-entry changer volume | $library_ls, $library_moves robot moves over both starts | at most 20 ms warm, 0 moves |"
  echo
  echo "## The wait for a disc's first byte"
  echo
  echo "Each disc's steps on the clock from the open (\`scripts/bench-first-byte.sh 50 6\`: the demo changer,"
  echo "robot 4 s a move, settle 1 s; the log lines stamped on arrival, the partitions seen filling their"
  echo "folder). The first two discs go into free drives; each later one waits for a return:"
  echo
  echo '```'
  cat "$work/first-byte-50.txt"
  echo '```'
  echo
  echo "The same at real time (\`scripts/bench-first-byte.sh 50 3 1\`: identified at 50x, opened at 1x):"
  echo
  echo '```'
  cat "$work/first-byte-1.txt"
  echo '```'
  echo
  cat <<'WAITS'
Whose each wait is (the daemon's and the host's code, at either rate):

- Mechanical: the robot's move into the drive and the settle (5 s), and before it the move back
  of the least recently used disc when both drives are busy (4 s more).
- The request to the first move (a few hundredths of a second at 1x; more at 50x, where every
  millisecond of CPU is 50 ms of clock): the daemon's mount thread asking the driver.
- Before a return: none left. The eject manager takes the disc the mount thread puts on the eject
  list at once, and goes on at once when the eject completes (it was its one-second pass, twice).
- The return itself, when both drives are busy: the mount thread looks once a second whether the
  disc has left its drive (`WaitUntilMediaIsNotInDrive`), and so does the eject manager
  (`WaitForMediaNotInDataTransferElem`): up to 1 s, the daemon's. The driver sends no message
  when a move ends, so nothing can wake those waits sooner.
- From the partitions held back to the partitions mounted, the design's settle rule: a completed
  load is taken once 2 s have passed since its last device and since the driver's "Last Release
  Time" (`k_delayForCompletedMount`). The driver stamps the release in whole seconds, when the
  disc has settled, so the rule ends 1 to 2 s after the mechanical time (1.5 s on average);
  counting in whole seconds does not add a second, it takes up to one off, and is kept. The
  changer thread now runs its pass at the second the rule is met (it was its next one-second
  pass: up to 1 s more). That rule alone is past the goal of +0.5 s: the goal cannot be met
  without changing the design's settle time.
- From the partitions mounted to the mount point fetched, the host's: the kernel polls once a
  second at most (`ChangerFileSystemTiming::pollInterval`), and at once when a mount is made, then
  again after 0.05 s, 0.1 s, 0.2 s… (the daemon answers ready a moment after its last mount).
- The first byte itself: nothing measurable once the partition is mounted.

Before the kernel's poll woke on a mount (2026-12-14, same machine): 4.60 s mean, 6.56 s worst
past the mechanical time at 50x; 3.35 s mean, 4.03 s worst at 1x. Before the changer thread and
the eject manager were woken when their work is ready (same day): 3.61 s mean, 4.97 s worst at
50x; 2.13 s mean, 2.97 s worst at 1x; identification 5.67 discs a minute.

## Identification against the mechanical bound

`scripts/bench-identify.sh 50`: the bound is one arm's move in, the settle and the move back of
every disc, from the changer's description (4 s, 1 s, 4 s: 9 s a disc, 6.67 discs a minute).
With two drives the robot can load one disc while the other settles, so a run without other
waits beats that bound. Where the run loses time against it:

- The demo changer holds an unreadable disc (slot 12): nothing is ever published for it, and the
  design gives its load up only after `k_mountWaitTimeOut` (120 s). For those two minutes one
  drive is taken and the other identifies alone: a move in, the settle, the 2-second settle rule,
  a move back, some 11 s a disc. The blank discs (four), with no partition identified, are
  taken only 14 s after their last device (`k_delayForCompletedUnidentifiedMount`). Both are the
  design's rules.
- After each return, up to 1 s before the next load: the eject manager looks once a second
  whether the returned disc has left its drive (the driver sends no message at the end of a
  move), and only then gives the drive back to the next probe. The daemon's.
- Removed: the changer thread's pass before each next probe (it now starts when a probe's record
  is disposed of), before a probe's load is taken (at the second its settle rule is met), and the
  eject manager's pass before taking a probe's disc and after its eject completed.
- At 50x, the daemon's and the utilities' CPU time, 50 times over.
WAITS
  cat <<'PORT'

## Where a gtcd's time goes

`client_commands_bench` (`BM_GetInfoForChangerGUID`, `BM_GtcdOnOnePort` and the bare-socket
references `BM_BareSocketRoundTrip` and `BM_BareSocketConnectPerRequest`, which send gtcd's
24 request bytes to a process that only answers, with as many bytes as the daemon's reply (some
230, with the system root's path) and with one thread serving every connection as the daemon's
main thread does), the daemon under `strace -f -tt -T`, and one
trial build without the host call. What one `gtcd` did, in order:

- Client: the daemon's process id was already kept from the last command, but every command
  made a new remote port, and making one looks the ports folder over (a stat and a chmod of
  `/var/run/ports`) and knocks at the daemon's port: a connection the daemon must
  accept, register with its epoll set, read the sender's credentials of, read to its end and
  close. That knock was a whole pass of the daemon's run loop per command, as long as the
  command's own connection and on the same thread.
- Client: connect, the request's head and body in two sends, the reply read, made into a
  dictionary (some 10 µs of the client's CPU).
- Daemon: the run loop wakes, accepts, registers the connection, reads the sender's uid, pid and
  groups (two getsockopt, for every command, where only the administrators' commands look at
  them), accepts again until nothing waits, reads head and body.
- Daemon: three lstat of the changer's folders: the paths of the reply are made from the
  folders' references, and a folder that is gone is the answer's own failure. Kept.
- Daemon: one call to the host for the robotics service's "Loaded Storage Element Count"
  (the empty-slot count, counted afresh for every reply): the request written on the host link,
  the main thread asleep until the link's reader thread has read the answer and woken it. About
  45 µs of a `gtcd` on one port: 107 µs with it, 61 µs in a trial build without it (8 clients on
  their own ports: 9 900/s with it, 21 500/s without), the largest single part.
- Daemon: the reply in two sends, the connection closed.

Removed:

- The knock: the client library keeps the remote port of its last command (per system root)
  and sends the next command on it. A port that no longer connects (its daemon ended or was
  started again) takes nothing, and the command then goes once to the daemon found afresh, as
  before; a command the daemon may have taken is never sent twice. Commands still go one at a
  time per connection, and the daemon still serves them one at a time on its main thread.
- Request and reply are each written in one `sendmsg`.
- The sender's credentials are read only for a command that needs an administrator (the kernel
  keeps them as they were at the connect).

Left, and why:

- The host call. A count kept by the driver's "storage elements changed" messages does not give
  the same answer in every case: the message reaches the daemon on the host link's reader
  thread and then the changer's own thread, so a `gtcd` sent right after a change has returned
  to whoever made it can be answered before the message is taken; and the simulated host
  publishes the count anew without any message when a property knob changes (a count left out
  or of another type, whose failure lines the reply's count logs). Counted afresh it stays.
- A connection per command, which the port's design makes: on this machine the bare round trip
  with a connection per request costs three to five times the one on an open connection (the
  table's two reference rows), so with the host call the goal of 40 µs is out of reach of this
  port as it is. An open connection kept between commands would need the port to serve several
  requests per connection and to tell a client whose idle connection it closed whether its
  command was taken; not done.

Before these changes (2026-12-14, load average 13, same machine, the references in the same
run): through the client library 139 µs median, on one port 103 µs, 8 clients through the
library 8 830 commands/s, on their own ports 12 850/s; the bare round trip 9.3 µs on an open
connection. The machine is shared and its load moves from minute to minute: runs a few minutes
apart differ by a third.
PORT
  echo
  echo "The table's command-port rows above were measured on $port_time with a load average of"
  echo "$port_load (1, 5 and 15 minutes) on the $(nproc) cores."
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
