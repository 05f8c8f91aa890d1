#!/usr/bin/env python3
"""A file manager's end of a drag: a small GTK window at x, y that offers the given files'
addresses when dragged from. Prints "READY <x> <y>" (the middle of its drag area, root
coordinates) once shown and "END" when a drag ended; quits shortly after, or after 60 s.

    drag-source.py <x> <y> <file>...
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = [GLib.filename_to_uri(p, None) for p in sys.argv[3:]]

win = Gtk.Window(title="k4-drag-source")
win.set_decorated(False)
win.set_keep_above(True)
box = Gtk.EventBox()
box.set_size_request(120, 120)
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))


def ended(*_):
    print("END", flush=True)
    GLib.timeout_add(300, Gtk.main_quit)


box.connect("drag-end", ended)


def mapped(*_):
    def report():
        _, ox, oy = box.get_window().get_origin()
        print("READY %d %d" % (ox + 60, oy + 60), flush=True)
        return False
    GLib.timeout_add(200, report)


win.connect("map-event", mapped)
win.move(x, y)
win.show_all()
GLib.timeout_add_seconds(60, Gtk.main_quit)
Gtk.main()
