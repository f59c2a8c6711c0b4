#include "platform/Desktop.h"

#include <cstdlib>
#include <string_view>

namespace quorvel {
namespace {

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

SessionKind sessionKind() {
    if (env("QT_QPA_PLATFORM").starts_with("wayland") || env("XDG_SESSION_TYPE") == "wayland" ||
        !env("WAYLAND_DISPLAY").empty())
        return SessionKind::wayland;
    if (!env("DISPLAY").empty()) return SessionKind::x11;
    return SessionKind::none;
}

std::optional<DisplayOutput> Desktop::picture() const {
    if (!displays) return std::nullopt;
    const std::vector<DisplayOutput> all = displays();
    const std::uint32_t id = pictureDisplay ? pictureDisplay() : 0;
    for (const DisplayOutput& d : all)
        if (d.id == id) return d;
    return primaryOf(all);
}

}  // namespace quorvel
