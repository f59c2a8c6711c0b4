#!/usr/bin/python3
"""A PackageKit stand-in on the bus named by DBUS_SYSTEM_BUS_ADDRESS.

  packagekit-mock.py EXIT [ERROR_CODE]

CreateTransaction makes /t1, whose InstallFiles answers with ErrorCode (when
given) and Finished(EXIT). Prints "ready"; each line "calls" on standard input
prints the InstallFiles calls seen so far, one per line.
"""
import subprocess
import sys

import dbus
import dbusmock

exit_code = int(sys.argv[1])
error_code = int(sys.argv[2]) if len(sys.argv) > 2 else None

server = dbusmock.DBusTestCase.spawn_server(
    "org.freedesktop.PackageKit", "/org/freedesktop/PackageKit", "org.freedesktop.PackageKit",
    system_bus=True, stdout=subprocess.DEVNULL)
bus = dbus.SystemBus()
mock = dbus.Interface(bus.get_object("org.freedesktop.PackageKit", "/org/freedesktop/PackageKit"),
                      dbusmock.MOCK_IFACE)
iface = "org.freedesktop.PackageKit.Transaction"
signals = ""
if error_code is not None:
    signals += f"self.EmitSignal('{iface}', 'ErrorCode', 'us', [dbus.UInt32({error_code}), 'refused']); "
signals += f"self.EmitSignal('{iface}', 'Finished', 'uu', [dbus.UInt32({exit_code}), dbus.UInt32(0)])"
mock.AddMethod("", "CreateTransaction", "", "o",
               f"self.AddObject('/t1', '{iface}', {{}}, [('InstallFiles', 'tas', '', {signals!r})]); "
               "ret = dbus.ObjectPath('/t1')")
print("ready", flush=True)
try:
    for line in sys.stdin:
        if line.strip() == "calls":
            try:
                t = dbus.Interface(bus.get_object("org.freedesktop.PackageKit", "/t1"), dbusmock.MOCK_IFACE)
                for _, args in t.GetMethodCalls("InstallFiles"):
                    print("InstallFiles", int(args[0]), " ".join(str(a) for a in args[1]), flush=True)
            except dbus.DBusException:
                pass
            print("end", flush=True)
finally:
    server.terminate()
    server.wait()
