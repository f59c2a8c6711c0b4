/*
 * Names the remote methods and the property that callers pass to Bus, so that service, path and
 * interface stay together in one constant. The logind entries belong on a system bus connection,
 * the screen saver and notification ones on a session connection; Member doesn't record which, so
 * the caller must open the right kind.
 */
#pragma once
// The desktop services the program talks to.

#include "platform/dbus/Bus.h"

namespace quorvel::dbus {

inline constexpr const char* logindService = "org.freedesktop.login1";
inline constexpr const char* logindPath = "/org/freedesktop/login1";
inline constexpr const char* logindManager = "org.freedesktop.login1.Manager";
// logind resolves this path to the session of whoever calls.
inline constexpr const char* logindOwnSession = "/org/freedesktop/login1/session/auto";
inline constexpr const char* logindSession = "org.freedesktop.login1.Session";

inline constexpr Member logindInhibit{logindService, logindPath, logindManager, "Inhibit"};
// A property, not a method: it is read with boolProperty, while the other logind members go
// through call.
inline constexpr Member logindLidClosed{logindService, logindPath, logindManager, "LidClosed"};
inline constexpr Member logindSetBrightness{logindService, logindOwnSession, logindSession, "SetBrightness"};

inline constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
inline constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
// The service name serves as the interface name too, hence its double use. Inhibit answers with a
// cookie that UnInhibit needs to end that same inhibition.
inline constexpr Member screenSaverInhibit{screenSaverService, screenSaverPath, screenSaverService, "Inhibit"};
inline constexpr Member screenSaverUnInhibit{screenSaverService, screenSaverPath, screenSaverService, "UnInhibit"};
inline constexpr Member screenSaverActivity{screenSaverService, screenSaverPath, screenSaverService,
                                            "SimulateUserActivity"};

inline constexpr Member notificationsNotify{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "Notify"};
inline constexpr Member notificationsCapabilities{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "GetCapabilities"};

}  // namespace quorvel::dbus
