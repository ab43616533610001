#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR and runs the installed tree on its own: its simhostd
# lays out a system root from the installed programs and identifies the demo changer's discs,
# and the installed shelvonx lists the changer.
#   scripts/install-check.sh [BUILD_DIR]      (default build/default, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/default}")"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix="$(cache_value CMAKE_INSTALL_PREFIX)"
libdir="$(cache_value CMAKE_INSTALL_LIBDIR)"
work="$(mktemp -d /tmp/install-check.XXXXXX)"
host=""
finish() {
  if [ -n "$host" ]; then kill -TERM "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "install-check: $*" >&2; exit 1; }

DESTDIR="$work/dest" cmake --install "$build" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
tree="$work/dest$prefix"
for file in bin/simhostd bin/simhostctl bin/shelvonx sbin/cnidverify sbin/fixchangernames sbin/changerscan \
            libexec/shelvonx/Discwarden.bundle/Contents/MacOS/Discwarden \
            libexec/shelvonx/Discwarden.bundle/Contents/Info.plist \
            libexec/shelvonx/TavrinChangerFileSystemUtil libexec/shelvonx/mount_TavrinChangerFileSystem \
            "$libdir/shelvonx/libDiscwardenClient.so" \
            share/shelvonx/TavrinChangerFileSystemUtil/Info.plist share/shelvonx/examples/demo-changer.plist \
            lib/systemd/system/simhostd.service lib/systemd/system/simhostd@.service; do
  [ -e "$tree/$file" ] || fail "$prefix/$file was not installed"
done
for file in share/bash-completion/completions/shelvonx share/bash-completion/completions/simhostctl \
            libexec/shelvonx/ShelvonX.prefPane/Contents/Info.plist; do
  [ -e "$tree/$file" ] || fail "$prefix/$file was not installed"
done
[ "$(readlink -f "$tree/bin/shelvonx-prefs")" == "$(realpath "$tree/libexec/shelvonx/shelvonx-prefs")" ] ||
  fail "bin/shelvonx-prefs does not lead to the program beside the pane's bundle"
# The manual pages, when this build made them.
if [ -d "$build/man" ]; then
  for page in man1/shelvonx.1 man1/shelvonx-prefs.1 man1/changermenu.1 man8/simhostd.8 man8/simhostctl.8 \
              man8/cnidverify.8 man8/fixchangernames.8 man8/changerscan.8; do
    [ -e "$tree/share/man/$page" ] || fail "$prefix/share/man/$page was not installed"
  done
fi
grep -qx "ExecStart=$prefix/bin/simhostd run .*" "$tree/lib/systemd/system/simhostd.service" ||
  fail "simhostd.service does not run $prefix/bin/simhostd"
# The host's stand-ins for the machine's programs stay out of the search path.
[ ! -e "$tree/bin/mount" ] && [ ! -e "$tree/sbin/mount" ] || fail "a host program was installed into the search path"

root="$work/root"
"$tree/bin/simhostd" init "$root" >"$work/init.log" || fail "the installed simhostd could not lay out a root"
# The root's programs are the installed ones, not the build's.
cmp -s "$tree/libexec/shelvonx/shelvonx" "$root/usr/bin/shelvonx" || fail "the root's shelvonx is not the installed one"
cmp -s "$tree/libexec/shelvonx/Discwarden.bundle/Contents/MacOS/Discwarden" \
       "$root/Library/StartupItems/Discwarden/Discwarden.bundle/Contents/MacOS/Discwarden" ||
  fail "the root's daemon is not the installed one"
ctl() { "$tree/bin/simhostctl" --root "$root" "$@"; }
ctl add-changer "$tree/share/shelvonx/examples/demo-changer.plist" --at-start >/dev/null
# The client library's place is $prefix/$libdir/shelvonx once the tree is there; staged under
# DESTDIR, the programs are shown where it is now.
export LD_LIBRARY_PATH="$tree/$libdir/shelvonx"
"$tree/bin/simhostd" run "$root" --rate 50 >"$work/run.log" 2>&1 &
host=$!

store="$root/Library/Changers/0050C2D0E1F20A01"
. scripts/changer-progress.sh
await_settled 240 "$work/run.log"
SHELVONX_SYSROOT="$root" "$tree/bin/shelvonx" list >"$work/list.txt" || fail "the installed shelvonx could not list the changers"
grep -q 0050C2D0E1F20A01 "$work/list.txt" || fail "the installed shelvonx does not list the demo changer"
echo "install-check: $(recorded) discs identified by the tree installed under DESTDIR=$work/dest"
