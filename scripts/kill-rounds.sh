#!/usr/bin/env bash
# The daemon killed (kill -9) at a random moment of an identification pass, ROUNDS times (default
# 50), the host starting it again each time: every round must end with every slot recorded and
# every drive empty. Prints the seed; SHELVONX_SEED=N replays a run. Needs a built default preset.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-50}"
SHELVONX_KILL_ROUNDS="$rounds" exec build/default/tests/scenario_tests \
  --gtest_filter='DiscCyclingScenario.EveryRoundOfAKillWhileIdentifyingEndsWithEverySlotRecordedAndEveryDriveEmpty'
