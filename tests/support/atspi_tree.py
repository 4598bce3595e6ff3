#!/usr/bin/python3
"""Prints what an application shows through accessibility, one JSON object per line:
role, name, text (with its stretches of one colour), states, actions and the screen rectangle
of every object in its windows.
    atspi_tree.py APP_NAME...
Run with the session bus of the application (DBUS_SESSION_BUS_ADDRESS)."""
import json
import sys

import pyatspi

STATES = {
    pyatspi.STATE_SHOWING: "showing",
    pyatspi.STATE_ENABLED: "enabled",
    pyatspi.STATE_CHECKED: "checked",
    pyatspi.STATE_FOCUSED: "focused",
    pyatspi.STATE_SELECTED: "selected",
    pyatspi.STATE_ACTIVE: "active",
    pyatspi.STATE_MODAL: "modal",
}


def text_of(node):
    try:
        t = node.queryText()
    except NotImplementedError:
        return None, []
    text = t.getText(0, t.characterCount)
    # Stretches of the text with the colour they are drawn in.
    runs = []
    offset = 0
    while offset < t.characterCount:
        attrs, start, end = t.getAttributeRun(offset, False)
        if end <= offset:
            break
        colour = ""
        for attr in attrs:
            name, _, value = attr.partition(":")
            if name == "fg-color":
                colour = value
        runs.append({"text": t.getText(start, end), "fg": colour})
        offset = end
    return text, runs


def walk(node, window, depth, out):
    if node is None or depth > 60:
        return
    try:
        states = node.getState()
        entry = {
            "role": node.getRoleName(),
            "name": node.name or "",
            "window": window,
            "states": [n for s, n in STATES.items() if states.contains(s)],
        }
        try:
            action = node.queryAction()
            entry["actions"] = [action.getName(i) for i in range(action.nActions)]
        except NotImplementedError:
            pass
        text, runs = text_of(node)
        if text is not None:
            entry["text"] = text
            entry["runs"] = runs
        try:
            e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            entry["rect"] = [e.x, e.y, e.width, e.height]
        except NotImplementedError:
            pass
        out.append(entry)
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), window, depth + 1, out)
    except Exception:  # an object gone while being read: the next read sees the new tree
        return


def main():
    app_names = set(sys.argv[1:])
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name not in app_names:
            continue
        for j in range(app.childCount):
            window = app.getChildAtIndex(j)
            if window is not None:
                walk(window, window.name or "", 0, out)
    for entry in out:
        print(json.dumps(entry, ensure_ascii=False))


if __name__ == "__main__":
    main()
