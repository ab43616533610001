# Sourced first by a test script that starts a host: the host mounts the changer volume, so the
# script runs again in a mount namespace of its own, where nothing outlives the test; without one
# (not root) it skips.
if [ -z "${SHELVONX_TEST_NS:-}" ]; then
  if unshare -m --propagation private true 2>/dev/null; then
    exec env SHELVONX_TEST_NS=1 unshare -m --propagation private bash "$0" "$@"
  fi
  echo "SKIP: no private mount namespace (needs root); a killed test would leave the host's mounts behind"
  exit 77
fi
