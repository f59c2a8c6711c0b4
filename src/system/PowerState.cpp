#include "system/PowerState.h"

#include <fstream>
#include <string>

#include "platform/dbus/Services.h"

namespace quorvel::PowerState {
namespace {

std::string attribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

bool onAC() { return onAC("/"); }

bool onAC(const std::filesystem::path& root) {
    bool externalSeen = false, batterySeen = false, discharging = false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root / "sys/class/power_supply", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto dir = it->path();
        const auto type = attribute(dir / "type");
        if (type == "Battery") {
            // Peripherals (mice, keyboards) report batteries too, but not
            // as the computer's own supply.
            if (attribute(dir / "scope") == "Device") continue;
            batterySeen = true;
            discharging = discharging || attribute(dir / "status") == "Discharging";
        } else if (!type.empty()) {
            externalSeen = true;
            if (attribute(dir / "online") == "1") return true;
        }
    }
    if (discharging) return false;
    return !(externalSeen && batterySeen);
}

bool lidClosed() {
    std::string error;
    auto bus = dbus::Bus::open(dbus::BusKind::system, error);
    if (!bus) return false;
    return bus->boolProperty(dbus::logindLidClosed, error).value_or(false);
}

}  // namespace quorvel::PowerState
