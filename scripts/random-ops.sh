#!/usr/bin/env bash
# Runs the random-operation scenario for longer than the test suite does: SEEDS seeds from FIRST
# on, STEPS steps each (defaults 20, 1, 80), on the build PRESET (default "default"), the host's
# clock at RATE times real time (default 50, 10 on a sanitizer build). Stops at the first failing
# seed and says how to replay it. Extra environment passes through, e.g.
# SHELVONX_RANDOM_OPS_PENDING=all to take in the operations that wait for mends elsewhere, or
# SHELVONX_LOG_COPY=FILE to keep the system log of a failing run.
#   scripts/random-ops.sh [SEEDS [FIRST [STEPS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
seeds="${1:-20}" first="${2:-1}" steps="${3:-80}" preset="${PRESET:-default}"
binary="build/$preset/tests/scenario_tests"
[[ -x "$binary" ]] || scripts/build.sh "$preset"
for ((seed = first; seed < first + seeds; seed++)); do
  if ! SHELVONX_SEED="$seed" SHELVONX_STEPS="$steps" SHELVONX_RANDOM_OPS_RATE="${RATE:-}" "$binary" --gtest_filter='Seeds/RandomOps.*'; then
    echo "random-ops: seed $seed failed; replay: SHELVONX_SEED=$seed SHELVONX_STEPS=$steps SHELVONX_RANDOM_OPS_RATE=${RATE:-} $binary --gtest_filter='Seeds/RandomOps.*'" >&2
    exit 1
  fi
done
echo "random-ops: $seeds seeds of $steps steps passed"
