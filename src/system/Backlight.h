#pragma once
// The panel backlights the kernel offers under <root>/sys/class/backlight.
// A laptop often has several interfaces to one panel; they are tried in the
// order the kernel asks user space to prefer (firmware, platform, raw), one
// attached to a connected display before others, then by name; the first
// that answers is the panel's.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::Backlight {

struct Device {
    std::string name;             // the directory's name, as logind wants it
    std::filesystem::path dir;
    long maxBrightness = 0;       // raw steps; always above 0
};

// Every device whose maximum reads as a positive whole number, best first.
std::vector<Device> devices(const std::filesystem::path& root);

// The device's level in 0…1, nullopt when its file holds no plain number.
std::optional<float> level(const Device& device);

// The raw step for a level already within 0…1.
long rawFor(const Device& device, float level);

// Writes the raw step to the device's brightness file; false when refused.
bool write(const Device& device, long raw);

}  // namespace quorvel::Backlight
