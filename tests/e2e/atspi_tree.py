#!/usr/bin/python3
# Prints, as JSON, what a screen reader can read of one window of the application: every
# accessible object under the frame of that title, in tree order, with its role, name,
# description, text (for objects with a text interface) and whether it has the focus.
# usage: atspi_tree.py <application name> <frame title>
# The accessibility bus is found through the session bus of DBUS_SESSION_BUS_ADDRESS.
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def text_of(node):
    if "Text" not in node.get_interfaces():
        return None
    count = Atspi.Text.get_character_count(node)
    return Atspi.Text.get_text(node, 0, count)


def walk(node, depth, out):
    try:
        states = node.get_state_set()
        item = {
            "depth": depth,
            "role": node.get_role_name(),
            "name": node.get_name() or "",
            "description": node.get_description() or "",
            "focused": states.contains(Atspi.StateType.FOCUSED),
            "selected": states.contains(Atspi.StateType.SELECTED),
            "showing": states.contains(Atspi.StateType.SHOWING),
        }
        text = text_of(node)
        if text is not None:
            item["text"] = text
        out.append(item)
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return  # gone while being read
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            walk(child, depth + 1, out)


def main():
    app_name, frame_title = sys.argv[1], sys.argv[2]
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != app_name:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_name() == frame_title:
                out = []
                walk(frame, 0, out)
                print(json.dumps(out, ensure_ascii=False))
                return 0
    print(json.dumps(None))
    return 0


if __name__ == "__main__":
    sys.exit(main())
