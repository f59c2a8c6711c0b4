#pragma once
// Reads and changes this computer's state on behalf of the sender: display
// brightness, output volume and mute, display sleep and wake, and whether
// global input capture is possible. Every call absorbs its failures and
// answers with the fallback given beside it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Time.h"
#include "system/LoginItem.h"
#include "system/PowerState.h"

namespace quorvel::SystemControl {

// Reported when nothing can be read.
inline constexpr float fallbackLevel = 0.5f;
// How long a wake keeps the display from blanking again.
inline constexpr Seconds wakeHold = 5.0;

float brightness();            // 0…1, fallbackLevel when unreadable; any thread
void setBrightness(float v);   // clamped to 0…1; non-finite refused; any thread
float volume();                // default sink, 0…1, fallbackLevel when unreadable; any thread
void setVolume(float v);       // clamped to 0…1; non-finite refused; any thread
bool isMuted();                // false when unreadable
void setMuted(bool on);
void sleepDisplayNow();        // starts the display-sleep tool, does not wait
void wakeDisplay();            // main thread
bool hasAccessibility();       // an X11 session with XInput2 and XTest
void requestAccessibility();
void openPrivacyPane(const std::string& anchor);  // main thread; there is no such pane: nothing

// The desktop has no prompt that grants global input, so asking for it
// explains how to get it instead. The application installs what shows that
// explanation (called on the caller's thread, the main thread in practice);
// without one it goes to the log.
void setExplainer(std::function<void(const std::string& text)> show);

namespace Testing {
// Prefix for /sys; "/" restores it.
void useRoot(std::filesystem::path root);
// The display-sleep tool and its arguments; empty restores the standard one.
void useDisplaySleepTool(std::vector<std::string> command);
// In place of the X server's DPMS state: how to read it and how to set it;
// empty functions restore the server's.
void useDpms(std::function<std::optional<bool>()> enabled, std::function<void(bool)> setEnabled);
}  // namespace Testing

}  // namespace quorvel::SystemControl
