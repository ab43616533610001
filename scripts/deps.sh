#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
# qt6-base-dev: the preference pane's widgets; qt6-image-formats-plugins reads its TIFF icon.
# clang: the lock-rule check (clang preset) and the fuzzers (fuzz preset). libfuse3-dev: the changer
# volume as a FUSE mount; fuse3 brings fusermount3 for a host that runs without root.
# libcli11-dev: command-line parsing; nlohmann-json3-dev: the --json outputs and the tests that read
# them. scdoc: the manual pages. desktop-file-utils: the check of Dolphin's service menu.
# libpolkit-gobject-1-dev: rights of users outside group admin; polkitd, dbus-daemon and
# libglib2.0-bin (gdbus): its test. python3-nautilus: the Nautilus extension loaded as Nautilus does.
# libblkid-dev: what is on a real disc; e2fsprogs, squashfs-tools, erofs-utils, xorriso and
# udftools make the test images.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libplist-dev
          libfuse3-dev fuse3 clang-14 libclang-rt-14-dev qt6-base-dev qt6-image-formats-plugins
          libcli11-dev nlohmann-json3-dev scdoc desktop-file-utils
          libpolkit-gobject-1-dev polkitd dbus-daemon libglib2.0-bin python3-nautilus
          libblkid-dev e2fsprogs squashfs-tools erofs-utils xorriso udftools)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
