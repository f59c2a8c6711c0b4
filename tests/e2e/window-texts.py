#!/usr/bin/python3
# The texts the programs on the screen show, as a screen reader finds them on
# the desktop's accessibility bus: every accessible name of every
# application's tree, one per line.
#
#   window-texts.py [APPLICATION_NAME]
import sys

import dbus

session = dbus.SessionBus()
address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
a11y = dbus.bus.BusConnection(address)
ACCESSIBLE = "org.a11y.atspi.Accessible"


def walk(bus_name, path, depth=0):
    node = a11y.get_object(bus_name, path)
    props = dbus.Interface(node, "org.freedesktop.DBus.Properties")
    name = str(props.Get(ACCESSIBLE, "Name"))
    if name:
        yield name
    if depth > 40:
        return
    for child_bus, child_path in node.GetChildren(dbus_interface=ACCESSIBLE):
        yield from walk(str(child_bus), str(child_path), depth + 1)


root = a11y.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
wanted = sys.argv[1] if len(sys.argv) > 1 else None
for app_bus, app_path in root.GetChildren(dbus_interface=ACCESSIBLE):
    try:
        app = a11y.get_object(str(app_bus), str(app_path))
        name = str(dbus.Interface(app, "org.freedesktop.DBus.Properties").Get(ACCESSIBLE, "Name"))
        if wanted and name != wanted:
            continue
        for text in walk(str(app_bus), str(app_path)):
            print(text)
    except dbus.DBusException:
        continue
