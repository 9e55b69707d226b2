#!/usr/bin/python3
# What a screen reader is told of the running Pelvane, read through AT-SPI: the main window's
# status bar and its panels, by name and text; the About box as a modal dialog; and, while it
# watches, the changes of text it is told of.
# Usage: gui_accessibility.py main STATUS | about | watch LOG
# Exits 1 with a message when what it finds differs; waits at most 20 s for the program.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def fail(message):
    print(f"FAIL (accessibility): {message}")
    sys.exit(1)


def walk(node):
    yield node
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield from walk(child)


def text_of(node):
    if "Text" not in node.get_interfaces():
        return None
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def describe(node):
    return f"{node.get_role_name()} {node.get_name()!r} text {text_of(node)!r}"


# The program's top-level windows; one that has just ended may still be listed for a moment.
def windows():
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_name() == "Pelvane":
            for child in range(app.get_child_count()):
                node = app.get_child_at_index(child)
                if node is not None:
                    yield node


# The program's top-level window with this role and name, once it shows.
def window(role, name):
    for _ in range(400):
        for node in windows():
            if node.get_name() == name and node.get_role() == role:
                if node.get_state_set().contains(Atspi.StateType.SHOWING):
                    return node
        time.sleep(0.05)
    found = [describe(node) for node in windows()]
    fail(f"no {Atspi.Role(role).value_nick} {name!r} shows; the program's windows: {found}")


def check_main(status):
    frame = window(Atspi.Role.FRAME, "Pelvane")
    bars = [node for node in walk(frame) if node.get_role() == Atspi.Role.STATUS_BAR]
    if len(bars) != 1:
        fail(f"the main window has {len(bars)} status bars")
    bar = bars[0]
    if bar.get_name() != "Barre d'état":
        fail(f"the status bar is named {bar.get_name()!r}")
    panels = [bar.get_child_at_index(i) for i in range(bar.get_child_count())]
    found = [(p.get_role(), p.get_name(), text_of(p)) for p in panels]
    wanted = [
        (Atspi.Role.LABEL, "Liaison", "USB"),
        (Atspi.Role.LABEL, "État de la liaison", status),
    ]
    if found != wanted:
        fail(f"the status bar's panels are {[describe(p) for p in panels]}, not {wanted}")
    print(f"ok: accessible status bar {bar.get_name()!r}: {[describe(p) for p in panels]}")


def check_about():
    dialog = window(Atspi.Role.DIALOG, "A Propos")
    states = dialog.get_state_set()
    for state in (Atspi.StateType.MODAL, Atspi.StateType.ACTIVE):
        if not states.contains(state):
            fail(f"the About box is not {state.value_nick}: {describe(dialog)}")
    texts = [n.get_name() for n in walk(dialog) if n.get_role() == Atspi.Role.LABEL]
    for text in ("Pelvane", "Version 1.0"):
        if text not in texts:
            fail(f"the About box does not say {text!r}: {texts}")
    focused = [n for n in walk(dialog) if n.get_state_set().contains(Atspi.StateType.FOCUSED)]
    if [(n.get_role(), n.get_name()) for n in focused] != [(Atspi.Role.PUSH_BUTTON, "OK")]:
        fail(f"the focus is not on OK: {[describe(n) for n in focused]}")
    print("ok: the About box is an accessible modal dialog 'A Propos' with the focus on OK")


# Writes one line per text inserted into a label, "NAME: TEXT", until it is stopped; "ready" once
# it listens.
def watch(log_path):
    log = open(log_path, "a", buffering=1)

    def heard(event):
        node = event.source
        if node is not None and node.get_role() == Atspi.Role.LABEL:
            log.write(f"{node.get_name()}: {text_of(node)}\n")

    listener = Atspi.EventListener.new(heard)
    listener.register("object:text-changed:insert")
    log.write("ready\n")
    GLib.MainLoop().run()


if len(sys.argv) == 3 and sys.argv[1] == "main":
    check_main(sys.argv[2])
elif len(sys.argv) == 2 and sys.argv[1] == "about":
    check_about()
elif len(sys.argv) == 3 and sys.argv[1] == "watch":
    watch(sys.argv[2])
else:
    print("usage: gui_accessibility.py main STATUS | about | watch LOG", file=sys.stderr)
    sys.exit(64)
