#!/usr/bin/python3
"""The receiver's tray item as a StatusNotifierItem host reads it over the
session bus: from the watcher's list, the item's exported menu
(com.canonical.dbusmenu), as a panel lays it out before it opens it.

  tray-menu.py items              the registered items, one "SERVICE/PATH" a line
  tray-menu.py layout PID         the menu of PID's item, one item a line:
                                  depth (as indentation), label, and for a
                                  check item "[x]" or "[ ]"
  tray-menu.py click PID LABEL    a host's click on the top-level item LABEL

A host asks AboutToShow first, as panels do when the menu opens.
"""
import sys
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
MENU = "com.canonical.dbusmenu"


def items(bus):
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    return [str(i) for i in watcher.Get(WATCHER, "RegisteredStatusNotifierItems",
                                        dbus_interface=dbus.PROPERTIES_IFACE)]


def item_of(bus, pid):
    """The (service, path) of the item that process pid serves."""
    names = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                           "org.freedesktop.DBus")
    for entry in items(bus):
        # "SERVICE/PATH"; GNOME's AppIndicator extension writes "SERVICE@/PATH".
        service, _, path = entry.partition("/")
        service = service.rstrip("@")
        path = "/" + path if path else "/StatusNotifierItem"
        try:
            if int(names.GetConnectionUnixProcessID(service)) == pid:
                return service, path
        except dbus.DBusException:
            continue  # an item that went away meanwhile
    sys.exit("no item of process %d among %s" % (pid, items(bus)))


def menu_of(bus, pid):
    service, path = item_of(bus, pid)
    item = bus.get_object(service, path)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return dbus.Interface(bus.get_object(service, menu_path), MENU)


def lines(node, depth, out):
    _, props, children = node
    for child in children:
        cid, cprops, _ = child
        if cprops.get("type") == "separator":
            out.append("  " * depth + "---")
        else:
            label = str(cprops.get("label", "")).replace("_", "")
            if cprops.get("toggle-type") in ("checkmark", "radio"):
                label += " [x]" if int(cprops.get("toggle-state", 0)) == 1 else " [ ]"
            if not cprops.get("enabled", True):
                label += " (disabled)"
            out.append("  " * depth + label)
        lines(child, depth + 1, out)


def layout(bus, pid):
    menu = menu_of(bus, pid)
    menu.AboutToShow(0)
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    out = []
    lines(root, 0, out)
    return menu, root, out


def click(bus, pid, label):
    menu, root, _ = layout(bus, pid)
    for cid, cprops, _ in root[2]:
        if str(cprops.get("label", "")).replace("_", "") == label:
            menu.Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
            return
    sys.exit("no item " + label)


def main():
    bus = dbus.SessionBus()
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "items":
        print("\n".join(items(bus)))
    elif what == "layout":
        print("\n".join(layout(bus, int(sys.argv[2]))[2]))
    elif what == "click":
        click(bus, int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
