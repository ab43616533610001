# Sourced: makes ccache the compiler launcher of every build configured afterwards in this shell
# (the presets, the fuzzers, the package's dh_auto_configure), when ccache is on the PATH; without
# it nothing changes and the builds run the compilers directly.
#   . scripts/ccache-env.sh [--install]     (--install: apt-get it first when it is missing)
# The cache lives in the home directory, so the next run on the same machine finds it warm; paths
# are taken relative to the tree, so clones at other paths hit the same entries. Only a fresh
# build folder picks the launcher up (CMake reads it at a folder's first configure).
if [ "${1:-}" = "--install" ] && ! command -v ccache >/dev/null 2>&1; then
  ccache_sudo=""
  [ "$(id -u)" -ne 0 ] && ccache_sudo=sudo
  { $ccache_sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $ccache_sudo apt-get install -y -qq ccache; } \
    >/dev/null 2>&1 ||
    echo "ccache-env: ccache could not be installed; building without it" >&2
  unset ccache_sudo
fi
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Named outright: debhelper gives the package build a home of its own.
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
  export CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  # Debug builds hash the working folder unless told not to; the tree's path is not in the key.
  export CCACHE_NOHASHDIR=1
  # Five builds with debug information: the default 5 GB would evict a cold run's own entries.
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
fi
