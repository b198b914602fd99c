"""Prints, as JSON, what a screen reader sees of one application through
AT-SPI: for each accessible object below the application, its role, name,
text, attributes and depth. Run with the system's Python (it needs the
Debian package python3-pyatspi), on the session bus in the environment.

    atspi_tree.py APPLICATION_NAME
"""

import json
import sys

import pyatspi


def text_of(accessible):
    try:
        text = accessible.queryText()
        return text.getText(0, -1)
    except (NotImplementedError, AttributeError, Exception):  # no text interface
        return None


def attributes_of(accessible):
    try:
        return dict(item.split(":", 1) for item in accessible.getAttributes() if ":" in item)
    except Exception:
        return {}


def walk(accessible, depth, out, limit=4000):
    if accessible is None or len(out) >= limit:
        return
    try:
        role = accessible.getRoleName()
        name = accessible.name
        count = accessible.childCount
    except Exception:
        return
    out.append({"depth": depth, "role": role, "name": name, "text": text_of(accessible),
                "attributes": attributes_of(accessible)})
    for index in range(count):
        try:
            child = accessible.getChildAtIndex(index)
        except Exception:
            continue
        walk(child, depth + 1, out, limit)


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    apps = []
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == wanted:
            apps.append(app)
    out = []
    for app in apps:
        walk(app, 0, out)
    json.dump({"applications": [app.name for index in range(desktop.childCount)
                                for app in [desktop.getChildAtIndex(index)] if app is not None],
               "nodes": out}, sys.stdout)


if __name__ == "__main__":
    main()
