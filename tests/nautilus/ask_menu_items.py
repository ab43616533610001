# Run inside nautilus_menu_host: asks each loaded menu provider for its items on each path, one
# path alone at a time, through Nautilus's own interface; prints "PATH: TITLE | TITLE".
import os
import sys

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import Gio, GObject, Nautilus  # noqa: E402


class Item(GObject.Object, Nautilus.FileInfo):
    def __init__(self, path):
        super().__init__()
        self._file = Gio.File.new_for_path(path)

    def do_get_location(self):
        return self._file

    def do_get_uri(self):
        return self._file.get_uri()

    def do_get_name(self):
        return self._file.get_basename()


providers = [GObject.new(GObject.type_from_name(name)) for name in os.environ["NAUTILUS_HOST_TYPES"].split()]
providers = [p for p in providers if isinstance(p, Nautilus.MenuProvider)]
print("providers: %d" % len(providers))
for path in os.environ["NAUTILUS_HOST_PATHS"].splitlines():
    titles = []
    for provider in providers:
        titles += [item.props.label for item in Nautilus.MenuProvider.get_file_items(provider, [Item(path)])]
    print("%s: %s" % (path, " | ".join(titles)))
sys.stdout.flush()
