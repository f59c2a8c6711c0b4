#include "system/SystemControl.h"

namespace quorvel::SystemControl {

float brightness() { return fallbackLevel; }
void setBrightness(float) {}
float volume() { return fallbackLevel; }
void setVolume(float) {}
bool isMuted() { return false; }
void setMuted(bool) {}
void sleepDisplayNow() {}
void wakeDisplay() {}
bool hasAccessibility() { return false; }
void requestAccessibility() {}
void openPrivacyPane(const std::string&) {}

}  // namespace quorvel::SystemControl
