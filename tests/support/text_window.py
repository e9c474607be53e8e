"""A focused GTK text window for paste tests.

Usage: text_window.py DIR. Prints "focused" on its standard output once the
window has the keyboard focus. On Control+V or Control+Shift+V it appends the
CLIPBOARD text to its text view. DIR/text always holds the view's text,
DIR/keys one line per key event ("press Control_L", "release v"),
DIR/changes one line per change of the text: the moment on the monotonic
clock in nanoseconds, then the text's length; DIR/key_times the same moment
before each line of DIR/keys.
"""
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

out_dir = sys.argv[1]
announced = False


def write_atomically(name, data):
    tmp = os.path.join(out_dir, name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(data)
    os.replace(tmp, os.path.join(out_dir, name))


keys = open(os.path.join(out_dir, "keys"), "a", buffering=1, encoding="utf-8")
changes = open(os.path.join(out_dir, "changes"), "a", buffering=1, encoding="utf-8")
key_times = open(os.path.join(out_dir, "key_times"), "a", buffering=1, encoding="utf-8")
window = Gtk.Window(title="tellanvoss paste target")
window.set_default_size(400, 200)
view = Gtk.TextView()
window.add(view)
buffer = view.get_buffer()
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
write_atomically("text", "")


def on_changed(buf):
    at = time.monotonic_ns()
    text = buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True)
    changes.write(f"{at} {len(text)}\n")
    write_atomically("text", text)


def on_text(_clipboard, text):
    if text is not None:
        buffer.insert(buffer.get_end_iter(), text)


def on_key(_widget, event):
    at = time.monotonic_ns()
    name = Gdk.keyval_name(event.keyval) or str(event.keyval)
    kind = "press" if event.type == Gdk.EventType.KEY_PRESS else "release"
    keys.write(f"{kind} {name}\n")
    key_times.write(f"{at} {kind} {name}\n")
    ctrl = bool(event.state & Gdk.ModifierType.CONTROL_MASK)
    if kind == "press" and ctrl and name in ("v", "V"):
        clipboard.request_text(on_text)
        return True
    return False


def on_focus(_widget, _event):
    global announced
    if not announced:
        announced = True
        print("focused", flush=True)
    return False


def take_focus():
    if not announced:
        window.present()
        gdk_window = window.get_window()
        if gdk_window is not None:
            gdk_window.focus(Gdk.CURRENT_TIME)
    return not announced


buffer.connect("changed", on_changed)
view.connect("key-press-event", on_key)
view.connect("key-release-event", on_key)
window.connect("focus-in-event", on_focus)
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()
GLib.timeout_add(100, take_focus)
Gtk.main()
