#!/usr/bin/env bash
# Installs the Debian package on this machine (as root), runs the demo changer through
# identification from the installed paths alone, reads `man shelvonx`, and purges the package:
# none of its files, units or mounts may be left.  (CI; not on a machine that has it installed.)
#   scripts/package-check.sh DEB
set -euo pipefail
cd "$(dirname "$0")/.."
deb="$(realpath "$1")"
fail() { echo "package-check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (it installs a package)"
! dpkg-query -W shelvonx >/dev/null 2>&1 || fail "shelvonx is installed already; this check would remove it"
# The host mounts the changer volume: in a mount namespace of its own nothing outlives the check.
if [ -z "${SHELVONX_TEST_NS:-}" ]; then
  unshare -m --propagation private true 2>/dev/null || fail "no private mount namespace"
  exec env SHELVONX_TEST_NS=1 unshare -m --propagation private bash "$0" "$@"
fi
work="$(mktemp -d /tmp/package-check.XXXXXX)"
host=""
finish() {
  if [ -n "$host" ]; then kill -TERM "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true; fi
  rm -rf "$work"
  if dpkg-query -W shelvonx >/dev/null 2>&1; then apt-get purge -y -qq shelvonx >/dev/null 2>&1 || true; fi
}
trap finish EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install failed"; }
dpkg-query -L shelvonx >"$work/files"
grep -qx /usr/share/polkit-1/actions/com.tavrin.shelvonx.policy "$work/files" ||
  fail "the package does not install the polkit action"

# Only what the package installed: a clean search path and no library path.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset LD_LIBRARY_PATH SHELVONX_SYSROOT
root="$work/root"
simhostd init "$root" >"$work/init.log" 2>&1 || { cat "$work/init.log" >&2; fail "the installed simhostd could not lay out a root"; }
ctl() { simhostctl --root "$root" "$@"; }
ctl add-changer /usr/share/shelvonx/examples/demo-changer.plist --at-start >/dev/null
simhostd run "$root" --rate 50 >"$work/run.log" 2>&1 &
host=$!
store="$root/Library/Changers/0050C2D0E1F20A01"
. scripts/changer-progress.sh
await_settled 240 "$work/run.log"
SHELVONX_SYSROOT="$root" shelvonx list >"$work/list.txt" || fail "the installed shelvonx could not list the changers"
grep -q 0050C2D0E1F20A01 "$work/list.txt" || fail "the installed shelvonx does not list the demo changer"
# The daemon that ran is the package's, copied into the root by the package's simhostd.
cmp -s /usr/libexec/shelvonx/Discwarden.bundle/Contents/MacOS/Discwarden \
       "$root/Library/StartupItems/Discwarden/Discwarden.bundle/Contents/MacOS/Discwarden" ||
  fail "the root's daemon is not the installed one"
echo "package-check: $(recorded) discs identified by the installed package"
[ "$(man -w shelvonx)" == /usr/share/man/man1/shelvonx.1.gz ] || fail "man shelvonx does not find the package's page"
MANWIDTH=80 man shelvonx 2>/dev/null | grep -q '^NAME' || fail "man shelvonx shows no page"
bash -c '. /usr/share/bash-completion/completions/shelvonx && complete -p shelvonx' >/dev/null ||
  fail "the installed completion does not register"
kill -TERM "$host"
wait "$host" || true
host=""

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq shelvonx >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
left=()
while read -r path; do
  [ -d "$path" ] && continue  # shared folders (/usr/bin, /lib) stay; its own are checked below
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done <"$work/files"
for dir in /usr/libexec/shelvonx /usr/share/shelvonx /usr/lib/*/shelvonx /var/lib/shelvonx; do
  [ ! -e "$dir" ] || left+=("$dir")
done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
! grep -qE ' (/var/lib/shelvonx|/tmp/package-check)' /proc/self/mounts || fail "mounts left after the purge"
echo "package-check: installed, ran the demo changer, purged; nothing left"
