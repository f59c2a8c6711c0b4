#pragma once
// What the system control asks of the X server named by $DISPLAY. Each call
// opens its own short connection; without a reachable server every answer is
// "no".

#include <optional>

namespace quorvel::X11Session {

// Turns the monitor on where DPMS had put it off, and restarts the
// screensaver's idle time. False when no server answers.
bool wakeDisplay();

// Whether DPMS is enabled now; none without a server or its DPMS extension.
std::optional<bool> dpmsEnabled();
// Turns DPMS on or off; false without a server or its DPMS extension.
bool setDpmsEnabled(bool on);

// Whether the server offers what session-wide input capture and posting
// need: XInput 2.2 and XTest.
bool hasGlobalInput();
// Whether the XInput version the server agreed to is enough for capture.
bool capturesWithXInput(int major, int minor);

}  // namespace quorvel::X11Session
