#!/usr/bin/env bash
# The file managers' menus as installed for a user: the files and their commands, the Nautilus
# extension's items taken from changermenu's list (a stand-in changermenu answers), refusals and
# removal.   file-manager-menus-test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
unset XDG_DATA_HOME
mkdir -p "$HOME"
fail() { echo "FAIL: $*" >&2; exit 1; }

fake="$work/bin/changermenu"
mkdir -p "$work/bin"
cat > "$fake" <<'FAKE'
#!/usr/bin/env bash
printf '%s\n' "$@" > "$(dirname "$0")/args"
case "${FAKE_MODE:-list}" in
  list) echo '{"items":[{"id":104,"title":"-","enabled":false},{"index":1,"id":100,"title":"Unload Disc","enabled":true},{"index":2,"id":101,"title":"Mount on Desktop","enabled":true}]}' ;;
  fail) echo 'changermenu: "x" is not offered for these items' >&2; exit 1 ;;
  garbage) echo 'not json' ;;
esac
FAKE
chmod +x "$fake"

"$source_dir/scripts/install-file-manager-menus.sh" --changermenu "$fake" --root /srv/changer-root >/dev/null
dolphin="$HOME/.local/share/kio/servicemenus/shelvonx-changer.desktop"
nautilus="$HOME/.local/share/nautilus-python/extensions/shelvonx_changer_nautilus.py"
[[ -x "$dolphin" ]] || fail "the service menu is not installed executable"
for title in "Unload Disc" "Mount on Desktop" "Load One Disc" "Bulk Load Discs"; do
  grep -qxF "Exec=$fake --root /srv/changer-root --run \"$title\" %F" "$dolphin" || fail "no Exec line for $title"
  grep -qxF "Name=$title" "$dolphin" || fail "no action named $title"
done
grep -q '@' "$dolphin" "$nautilus" && fail "a placeholder was left"
command -v desktop-file-validate >/dev/null || fail "no desktop-file-validate (scripts/deps.sh installs desktop-file-utils)"
validation="$(desktop-file-validate "$dolphin" 2>&1)" || fail "the service menu is not a valid desktop file: $validation"
[[ -z "$validation" ]] || fail "the service menu validates with remarks: $validation"
grep -qxF "TryExec=$fake" "$dolphin" || fail "the menu does not hide itself without changermenu"

check() {  # MODE EXPECTED-ITEMS
  local got
  got="$(FAKE_MODE="$1" python3 - "$nautilus" <<'PY'
import importlib.util, sys
spec = importlib.util.spec_from_file_location("menu", sys.argv[1])
menu = importlib.util.module_from_spec(spec)
spec.loader.exec_module(menu)
print(menu.offered_items(["/srv/changer-root/Volumes/Changer/Notes", "/a b/c"]))
PY
)"
  [[ "$got" == "$2" ]] || fail "mode $1: items $got, expected $2"
}
check list "[(1, 'Unload Disc'), (2, 'Mount on Desktop')]"
expected_args=$'--json\n--root\n/srv/changer-root\n--\n/srv/changer-root/Volumes/Changer/Notes\n/a b/c'
[[ "$(cat "$work/bin/args")" == "$expected_args" ]] || fail "changermenu was asked: $(cat "$work/bin/args")"
check fail "[]"
check garbage "[]"

mkdir -p "$work/a b"
cp "$fake" "$work/a b/changermenu"
if "$source_dir/scripts/install-file-manager-menus.sh" --changermenu "$work/a b/changermenu" >/dev/null 2>&1; then
  fail "a path with a space was taken"
fi
"$source_dir/scripts/install-file-manager-menus.sh" --uninstall >/dev/null
[[ ! -e "$dolphin" && ! -e "$nautilus" ]] || fail "--uninstall left files behind"
echo "ok"
