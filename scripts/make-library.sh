#!/usr/bin/env bash
# Lays out a simulated library in ROOT: CHANGERS changers of SLOTS slots (default 16 x 1000), every
# slot holding a DVD whose one HFS partition (the whole disc, an empty content folder) has a volume
# name of its own, every changer kept for every start of the host. With the store (the default)
# every disc is identified already: the daemon's records of each disc ("Discs/%05u.plist"), its
# device file in "Root", and the volume tags the daemon gives the changer for it, written as the
# daemon writes them when it identifies a disc; a start of the host finds every disc known and
# moves none. The host's copy of each disc's content (an empty folder) is made too, as the host
# makes it on its first start: what is measured on this library is a start that finds it all.
# Each changer's name, CNIDs and ".DS_Store" the daemon makes itself. --descriptions-only lays out
# the changers alone, for the daemon to identify. Writing the records takes seconds where
# identifying 16 000 discs takes hours. Needs a built default preset and root (the store's group).
# Prints the GUIDs.
#
#   scripts/make-library.sh [--descriptions-only] ROOT [CHANGERS [SLOTS]]
set -euo pipefail
caller="$PWD"
cd "$(dirname "$0")/.."
store=1
if [ "${1:-}" = "--descriptions-only" ]; then
  store=0
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: $0 [--descriptions-only] ROOT [CHANGERS [SLOTS]]" >&2
  exit 64
fi
root="$1"
[[ "$root" = /* ]] || root="$caller/$root"
changers="${2:-16}"
slots="${3:-1000}"
if ! [[ "$changers" =~ ^[0-9]+$ && "$slots" =~ ^[0-9]+$ ]] || [ "$changers" -lt 1 ] || [ "$changers" -gt 255 ] ||
   [ "$slots" -lt 1 ] || [ "$slots" -gt 9999 ]; then
  echo "$0: 1 to 255 changers of 1 to 9999 slots" >&2
  exit 64
fi
bin="$PWD/build/default/stage"
if [ -e "$root" ] && [ -n "$(ls -A "$root")" ]; then
  echo "$0: $root is not empty" >&2
  exit 1
fi
mkdir -p "$root"
root="$(cd "$root" && pwd)"
"$bin/simhostd" init "$root" >/dev/null
admin=80  # the group "admin" of the simulated machine, which owns the daemon's store

guid() { printf '00F11B00%08X' "$1"; }
name() { printf 'Shelf %02d disc %04d' "$1" "$(($2 + 1))"; }
plist_head='<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">'
for ((c = 1; c <= changers; ++c)); do
  g="$(guid "$c")"
  file="$root/library-$c.plist"
  # The tags are the ones the daemon sets when it identifies the disc: the volume name padded to
  # 32 bytes both, the primary sequence the disc type's code (DVD-ROM 16), the alternate one the
  # changer's own (1), so that the changer's slots match the daemon's records.
  awk -v guid="$g" -v slots="$slots" -v c="$c" -v head="$plist_head" 'BEGIN {
    print head
    print "<dict>"
    printf "<key>GUID</key><string>%s</string>\n", guid
    printf "<key>Storage Elements</key><integer>%d</integer>\n", slots
    print "<key>Robot Delay</key><real>4</real>"
    print "<key>Settle Delay</key><real>1</real>"
    print "<key>Drives</key><array><dict><key>DVD Features</key><integer>8</integer></dict><dict><key>DVD Features</key><integer>8</integer></dict></array>"
    print "<key>Discs</key><array>"
    for (s = 0; s < slots; ++s) {
      name = sprintf("Shelf %02d disc %04d", c, s + 1)
      printf "<dict><key>Storage Element</key><integer>%d</integer><key>Media Type</key><string>DVD-ROM</string>", s
      printf "<key>Primary Volume Tag</key><string>%-32s</string><key>Alternate Volume Tag</key><string>%-32s</string>", name, name
      printf "<key>Primary Volume Sequence</key><integer>16</integer><key>Alternate Volume Sequence</key><integer>1</integer>"
      printf "<key>Partitions</key><array><dict><key>File System</key><string>hfs</string><key>Volume Name</key><string>%s</string></dict></array></dict>\n", name
    }
    print "</array>"
    print "</dict>"
    print "</plist>"
  }' >"$file"
  "$bin/simhostctl" --root "$root" add-changer "$file" --at-start >/dev/null
  echo "$g"
  [ "$store" = 1 ] || continue

  discs="$root/var/db/simhost/discs/$g"
  mkdir -p "$discs"
  (cd "$discs" && seq -f '%.0f/whole' 0 $((slots - 1)) | xargs mkdir -p)

  # The changer's folder as the daemon makes it; its name, CNIDs, ".Trashes" and ".DS_Store"
  # it makes itself on its first start.
  dir="$root/Library/Changers/$g"
  mkdir -p "$dir/Discs" "$dir/Root"
  chown root:"$admin" "$root/Library/Changers" "$dir" "$dir/Discs" "$dir/Root"
  chmod 775 "$root/Library/Changers" "$dir" "$dir/Discs" "$dir/Root"
  # One record a disc, as the daemon writes it; its device file (the volume name, 0x01, the GUID,
  # the slot and the partition in hexadecimal) is an empty file with execute permission.
  awk -v guid="$g" -v slots="$slots" -v c="$c" -v dir="$dir" -v head="$plist_head" 'BEGIN {
    for (s = 0; s < slots; ++s) {
      name = sprintf("Shelf %02d disc %04d", c, s + 1)
      device = sprintf("%s\001%s%04X%04X", name, guid, s, 0)
      file = sprintf("%s/Discs/%05d.plist", dir, s)
      print head >file
      print "<dict>" >file
      printf "\t<key>storage element</key>\n\t<integer>%d</integer>\n", s >file
      printf "\t<key>media type</key>\n\t<string>DVD-ROM</string>\n" >file
      printf "\t<key>primary volume tag</key>\n\t<string>%-32s</string>\n", name >file
      printf "\t<key>alternate volume tag</key>\n\t<string>%-32s</string>\n", name >file
      printf "\t<key>primary volume sequence number</key>\n\t<integer>16</integer>\n" >file
      printf "\t<key>alternate volume sequence number</key>\n\t<integer>1</integer>\n" >file
      printf "\t<key>partitions</key>\n\t<dict>\n\t\t<key>%s</key>\n\t\t<dict>\n", device >file
      printf "\t\t\t<key>partition name</key>\n\t\t\t<string>%s</string>\n", name >file
      printf "\t\t\t<key>partition number</key>\n\t\t\t<integer>0</integer>\n\t\t</dict>\n\t</dict>\n" >file
      print "</dict>" >file
      print "</plist>" >file
      close(file)
      print dir "/Root/" device
    }
  }' | tr '\n' '\0' | xargs -0 touch
  chown -R root:"$admin" "$dir/Discs" "$dir/Root"
  find "$dir/Discs" -type f -exec chmod 664 {} +
  find "$dir/Root" -type f -exec chmod 775 {} +
done
