# The changer commands in Nautilus's context menu: for the selected items it asks changermenu
# which commands the menu plug-in offers (none for ordinary files) and shows exactly those.
import json
import subprocess

CHANGERMENU = "@CHANGERMENU@"
ROOT_ARGS = [@ROOT_LIST@]


def offered_items(paths, run=subprocess.run):
    """The enabled items changermenu lists for these paths, as (index, title); none on failure."""
    if not paths:
        return []
    try:
        done = run([CHANGERMENU, "--json", *ROOT_ARGS, "--", *paths],
                   capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return []
    if done.returncode != 0:
        return []
    try:
        items = json.loads(done.stdout)["items"]
    except (ValueError, KeyError, TypeError):
        return []
    return [(item["index"], item["title"]) for item in items if item.get("enabled")]


def run_item(paths, title, run=subprocess.run):
    run([CHANGERMENU, *ROOT_ARGS, "--run", title, "--", *paths], timeout=60)


try:
    import gi
    from gi.repository import GObject, Nautilus
except (ImportError, ValueError):
    Nautilus = None

if Nautilus is not None:
    class ShelvonXChangerMenu(GObject.GObject, Nautilus.MenuProvider):
        def get_file_items(self, *args):
            files = args[-1]  # (window, files) before Nautilus 43, (files) since
            paths = [f.get_location().get_path() for f in files]
            if any(p is None for p in paths):
                return []
            entries = []
            for index, title in offered_items(paths):
                entry = Nautilus.MenuItem(name="ShelvonXChanger::%d" % index, label=title)
                entry.connect("activate", lambda _item, t=title: run_item(paths, t))
                entries.append(entry)
            return entries
