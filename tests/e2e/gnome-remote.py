#!/usr/bin/python3
"""The user's hands and eyes in a headless GNOME Shell, through its own
interfaces on the session bus:

  gnome-remote.py screenshot FILE       the screen as a PNG (org.gnome.Shell.Screenshot)
  gnome-remote.py keys COMBO…           each combo pressed and let go, e.g. ctrl+alt+super+Return
  gnome-remote.py click X Y [BUTTON]    the pointer to X,Y of the screen and a click
  gnome-remote.py bar BEFORE SHOT KEY…  a click on the icon new in the top bar's right half
                                        since the screenshot BEFORE (SHOT shows the bar as
                                        clicked), then each key pressed and let go

Input goes through mutter's RemoteDesktop session, which drops the first
event of a session: a throw-away Shift goes first. The pointer has no
absolute position without a screen cast, so it is pushed into the top left
corner and moved from there, in steps small enough to stay unaccelerated.
"""
import importlib.util
import os
import sys
import time

import dbus

_spec = importlib.util.spec_from_file_location(
    "new_icon", os.path.join(os.path.dirname(os.path.abspath(__file__)), "new-icon.py"))
new_icon = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(new_icon)

KEYSYMS = {
    "ctrl": 0xFFE3, "control": 0xFFE3, "alt": 0xFFE9, "super": 0xFFEB, "shift": 0xFFE1,
    "Return": 0xFF0D, "Escape": 0xFF1B, "Tab": 0xFF09, "space": 0x20,
    "Down": 0xFF54,
}


def keysym(name):
    if name in KEYSYMS:
        return KEYSYMS[name]
    if len(name) == 1:
        return ord(name)
    sys.exit("unknown key " + name)


def remote_session(bus):
    rd = bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop")
    path = dbus.Interface(rd, "org.gnome.Mutter.RemoteDesktop").CreateSession()
    session = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", path),
                             "org.gnome.Mutter.RemoteDesktop.Session")
    session.Start()
    session.NotifyKeyboardKeysym(KEYSYMS["shift"], True)
    session.NotifyKeyboardKeysym(KEYSYMS["shift"], False)
    time.sleep(0.1)
    return session


def keys(bus, combos):
    session = remote_session(bus)
    for combo in combos:
        syms = [keysym(k) for k in combo.split("+")]
        for s in syms:
            session.NotifyKeyboardKeysym(s, True)
            time.sleep(0.03)
        for s in reversed(syms):
            session.NotifyKeyboardKeysym(s, False)
            time.sleep(0.03)
        time.sleep(0.2)
    session.Stop()


def point(session, x, y):
    for _ in range(60):
        session.NotifyPointerMotionRelative(-100.0, -100.0)
    time.sleep(0.1)
    step = 5.0
    while x > 0 or y > 0:
        dx, dy = min(x, step), min(y, step)
        session.NotifyPointerMotionRelative(float(dx), float(dy))
        x, y = x - dx, y - dy
    time.sleep(0.2)


def bar(bus, before, shot, keys_after):
    session = remote_session(bus)
    time.sleep(1.0)
    screenshot(bus, shot)
    # The Shell shows its sharing indicator while the session runs, which
    # moves the tray's icons: they are looked for now.
    at = new_icon.leftmost_new(before, shot, "700x32+1220+0")
    if not at:
        sys.exit("nothing new in the top bar")
    x, y = at
    point(session, x, y)
    session.NotifyPointerButton(0x110, True)
    time.sleep(0.05)
    session.NotifyPointerButton(0x110, False)
    time.sleep(0.5)
    for name in keys_after:
        session.NotifyKeyboardKeysym(keysym(name), True)
        time.sleep(0.03)
        session.NotifyKeyboardKeysym(keysym(name), False)
        time.sleep(0.2)
    session.Stop()


def click(bus, x, y, button):
    session = remote_session(bus)
    point(session, x, y)
    code = {1: 0x110, 2: 0x112, 3: 0x111}[button]  # BTN_LEFT, BTN_MIDDLE, BTN_RIGHT
    session.NotifyPointerButton(code, True)
    time.sleep(0.05)
    session.NotifyPointerButton(code, False)
    time.sleep(0.2)
    session.Stop()


def screenshot(bus, path):
    # The Shell answers only callers that own a name it allows.
    bus.request_name("org.gnome.Screenshot")
    shell = bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot")
    ok, written = dbus.Interface(shell, "org.gnome.Shell.Screenshot").Screenshot(False, False, path)
    if not ok:
        sys.exit("no screenshot")


def main():
    bus = dbus.SessionBus()
    what = sys.argv[1]
    if what == "screenshot":
        screenshot(bus, sys.argv[2])
    elif what == "keys":
        keys(bus, sys.argv[2:])
    elif what == "bar":
        bar(bus, sys.argv[2], sys.argv[3], sys.argv[4:])
    elif what == "click":
        click(bus, int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
