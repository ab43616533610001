#!/usr/bin/env bash
# Measures the wait a reader of the changer volume feels: the demo changer is identified first
# (fresh root, host at RATE times real time, default 50), then COUNT discs (default 6) are opened
# with the clock at OPEN-RATE (default RATE)
# one after the other through the host's changer file system and the first byte of a file of each
# is read. For every disc it prints the clock time of each step the system log and the root show
# (open, robot moves, disc held back, partitions mounted, open answered, first byte) and the first
# byte against the mechanical time (a move and the settle, plus a return when both drives were
# busy). Needs a built default preset.
set -euo pipefail
cd "$(dirname "$0")/.."
rate="${1:-50}"
count="${2:-6}"
open_rate="${3:-$rate}"
. scripts/bench-demo-root.sh bench-first-byte
"$bin/simhostd" run "$root" --rate "$rate" >/dev/null 2>&1 &
host=$!
until ctl status >/dev/null 2>&1; do sleep 0.05; done
occupied=0
until [ "$occupied" -gt 0 ]; do
  occupied=$(ctl slots 2>/dev/null | awk '$1 ~ /^[0-9]+$/ && $2 != "empty"' | wc -l)
  sleep 0.05
done
until [ "$(find "$store/Discs" -maxdepth 1 -name '[0-9]*.plist' 2>/dev/null | wc -l)" -ge "$occupied" ] &&
      ctl drives | awk '$1 ~ /^[0-9]+$/ && $3 != "-" { busy = 1 } END { exit busy }'; do
  sleep 0.05
done
ctl clock --rate "$open_rate" >/dev/null
rate="$open_rate"
# Let the daemon's idle passes see the changer at rest before the first request.
sleep "$(awk -v r="$rate" 'BEGIN { print 3 / r }')"

python3 - "$root" "$bin/simhostctl" "$count" "$rate" <<'EOF'
import json, os, subprocess, sys, threading, time

root, simhostctl, count, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
robot, settle = 4.0, 1.0  # the demo changer's delays


def clock():
    # "<realOriginNs> <simOrigin> <rate>": the same arithmetic as every process of the root.
    with open(os.path.join(root, "var/run/clock")) as f:
        origin_ns, sim_origin, r = f.read().split()
    return float(sim_origin) + (time.time_ns() - int(origin_ns)) / 1e9 * float(r)


def ctl(*args):
    return subprocess.run([simhostctl, "--root", root, *args], capture_output=True, text=True)


# The system log stamps whole seconds: each line is stamped here on its arrival instead.
log_path = os.path.join(root, "var/log/system.log")
events, stop = [], threading.Event()


def follow():
    with open(log_path) as f:
        f.seek(0, os.SEEK_END)
        pending = ""
        while not stop.is_set():
            chunk = f.read()
            if not chunk:
                time.sleep(0.0005)
                continue
            now = clock()
            pending += chunk
            *lines, pending = pending.split("\n")
            events.extend((now, line.split(": ", 1)[-1]) for line in lines)


def entry_of_slot(entries):
    return {e["entry"][-8:-4]: e["entry"] for e in entries}


listing = json.loads(ctl("--json", "ls").stdout)
volume = listing["volume"]
by_slot = {}
for e in listing["entries"]:
    if e["entry"].endswith("0000"):  # the disc's first partition
        by_slot.setdefault(int(e["entry"][-8:-4], 16), e["entry"])
follower = threading.Thread(target=follow, daemon=True)
follower.start()
time.sleep(0.05)

results = []
for slot in sorted(by_slot)[:count]:
    entry = by_slot[slot]
    mark = len(events)
    start = clock()
    seen = {}
    done = threading.Event()

    def watch_partition():
        # The daemon mounts the partitions at "/Volumes/<name>" of the root.
        name = entry.split("\x01")[0]
        path = os.path.join(root, "Volumes", name)
        while not done.is_set():
            if os.path.isdir(path) and os.listdir(path):
                seen["partitions mounted"] = clock()
                return
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch_partition, daemon=True)
    watcher.start()
    reply = ctl("--json", "open", entry, "--volume", volume)
    answered = clock()
    done.set()
    watcher.join()
    if reply.returncode != 0:
        print(f"slot {slot}: open failed: {reply.stderr.strip()}", file=sys.stderr)
        sys.exit(1)
    mount = json.loads(reply.stdout)["partitionMount"]
    first = None
    for folder, _, files in os.walk(root + mount):
        for name in sorted(files):
            with open(os.path.join(folder, name), "rb") as f:
                f.read(1)
            first = clock()
            break
        if first:
            break
    first = first or clock()
    steps = json.loads(reply.stdout).get("steps", [])
    polls = sum(1 for s in steps if s.startswith("1001 "))
    lines = events[mark:]
    returned = any("returned from drive" in text for _, text in lines)
    mechanical = robot + settle + (robot if returned else 0)
    print(f"slot {slot} ({entry.split(chr(1))[0]}): first byte {first - start:.2f} s, mechanical {mechanical:.1f} s,"
          f" added {first - start - mechanical:.2f} s, {polls} status polls")
    timeline = [(start, "open: disc requested (1000)")]
    timeline += [(t, text) for t, text in lines if "Discwarden" not in text or "refused" in text]
    timeline += [(t, "partitions mounted (the partition's folder filled)") for t in seen.values()]
    timeline += [(answered, f"mount point fetched after {polls} polls (1002, 1003): open answered"),
                 (first, "first byte read")]
    for t, text in sorted(timeline):
        print(f"    +{t - start:6.2f} s  {text}")
    results.append((first - start, mechanical))

added = [f - m for f, m in results]
print(f"first byte over {len(results)} discs at {rate:g}x: mean {sum(f for f, _ in results) / len(results):.2f} s,"
      f" added to the mechanical time: mean {sum(added) / len(added):.2f} s, worst {max(added):.2f} s")
stop.set()
EOF
