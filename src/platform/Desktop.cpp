/*
 * Derives the session kind from environment variables, tells token-holding watchers about picture
 * changes, and looks up the display that shows the picture.
 */
#include "platform/Desktop.h"

#include <cstdlib>
#include <string_view>

namespace quorvel {
namespace {

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one look the same to sessionKind.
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

std::shared_ptr<void> PictureChanges::watch(std::function<void()> changed) {
    auto watcher = std::make_shared<std::function<void()>>(std::move(changed));
    // Dropped tokens leave the list only here, at the next watch; notify just skips them.
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    watchers_.push_back(watcher);
    return watcher;
}

void PictureChanges::notify() {
    // A watcher may start or stop watching while it is told.
    const auto watchers = watchers_;
    // lock() keeps the callback alive until it returns, even if it drops its own token.
    for (const auto& w : watchers)
        if (auto watcher = w.lock()) (*watcher)();
}

std::optional<DisplayOutput> Desktop::picture() const {
    if (!displays) return std::nullopt;
    const std::vector<DisplayOutput> all = displays();
    const std::uint32_t id = pictureDisplay ? pictureDisplay() : 0;
    for (const DisplayOutput& d : all)
        if (d.id == id) return d;
    // Reached when no display has the id, for example after its monitor was unplugged.
    return primaryOf(all);
}

}  // namespace quorvel
