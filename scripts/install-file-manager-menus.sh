#!/usr/bin/env bash
# Installs the changer commands into the context menus of Dolphin (a service menu) and Nautilus
# (a nautilus-python extension) for the current user, both calling changermenu:
#   scripts/install-file-manager-menus.sh [--changermenu PATH] [--root DIR] [--uninstall]
# PATH defaults to the built build/default/stage/changermenu. Without --root, changermenu finds the
# system root above the clicked items. Nautilus shows exactly the items the menu plug-in offers
# (it needs the python3-nautilus package and a restart: `nautilus -q`); Dolphin's service menu is
# static, so its four items are always there and changermenu refuses those that do not apply.
set -euo pipefail
cd "$(dirname "$0")/.."
changermenu="$PWD/build/default/stage/changermenu"
root=""
uninstall=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --changermenu) changermenu="$(realpath -m "$2")"; shift 2 ;;
    --root) root="$(realpath -m "$2")"; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-file-manager-menus.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
data="${XDG_DATA_HOME:-$HOME/.local/share}"
dolphin="$data/kio/servicemenus/shelvonx-changer.desktop"
nautilus="$data/nautilus-python/extensions/shelvonx_changer_nautilus.py"
if [[ $uninstall == 1 ]]; then
  rm -f "$dolphin" "$nautilus"
  echo "removed $dolphin and $nautilus"
  exit 0
fi
if [[ ! -x "$changermenu" ]]; then
  echo "install-file-manager-menus.sh: no changermenu at $changermenu (build it: scripts/build.sh)" >&2
  exit 1
fi
# Values go into a desktop file's Exec line and a Python string: refuse what would need quoting.
for value in "$changermenu" "$root"; do
  if [[ "$value" == *[\"\'\\\ \$\`%]* ]]; then
    echo "install-file-manager-menus.sh: $value: spaces, quotes and % are not supported in these paths" >&2
    exit 2
  fi
done
root_args=""
root_list=""
if [[ -n "$root" ]]; then
  root_args="--root $root "
  root_list="\"--root\", \"$root\""
fi
mkdir -p "$(dirname "$dolphin")" "$(dirname "$nautilus")"
sed -e "s|@CHANGERMENU@|$changermenu|g" -e "s|@ROOT_ARGS@|$root_args|g" \
  changermenu/filemanagers/shelvonx-changer.desktop.in > "$dolphin"
chmod 755 "$dolphin"  # Dolphin runs only service menus marked executable
sed -e "s|@CHANGERMENU@|$changermenu|g" -e "s|@ROOT_LIST@|$root_list|g" \
  changermenu/filemanagers/shelvonx_changer_nautilus.py > "$nautilus"
echo "installed $dolphin"
echo "installed $nautilus"
