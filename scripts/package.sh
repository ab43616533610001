#!/usr/bin/env bash
# Builds the Debian package from the working tree (copied aside, so that nothing is written
# beside it) and holds it to lintian: no error may remain.
#   scripts/package.sh [OUT_DIR]          (default build/package; prints the .deb's path last)
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build/package}")"
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
scripts/deps.sh
missing=()
for p in debhelper lintian fakeroot; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

rm -rf "$out"
mkdir -p "$out/src"
tree="$out/src/shelvonx-$version"
mkdir -p "$tree"
tar --exclude=./build --exclude=./.git --exclude=./demo-root --exclude='./obj-*' -cf - . | tar -xf - -C "$tree"
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1) ||
  { tail -50 "$out/build.log" >&2; echo "package: dpkg-buildpackage failed (log: $out/build.log)" >&2; exit 1; }
deb="$(ls "$out"/src/shelvonx_"$version"_*.deb)"
mv "$deb" "$out/"
deb="$out/$(basename "$deb")"
rm -rf "$out/src"
# Every tag is listed; an error fails (none is left today, nor any warning).
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$out/lintian.txt" >&2
echo "$deb"
