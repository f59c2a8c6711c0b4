#include "platform/dbus/DesktopNotifications.h"

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "platform/dbus/Services.h"
#include "platform/dispatch/SerialQueue.h"

namespace quorvel {

namespace {

// Let the server decide how long a notification stays.
constexpr std::int32_t serverDefaultTimeout = -1;

// A server that takes markup in the body would read a sender's name such as
// "<a href=…>" as a link: there the body's own characters are escaped. Asked
// each time, since another server may have taken the name meanwhile.
bool bodyTakesMarkup(dbus::Bus& bus) {
    std::string error;
    std::vector<std::string> capabilities;
    auto reply = bus.call(dbus::notificationsCapabilities, error, "");
    if (!reply || !reply.readStrings(capabilities)) return false;
    return std::ranges::find(capabilities, "body-markup") != capabilities.end();
}

std::string escapedMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

DesktopNotifications::DesktopNotifications(std::string appName, std::string iconName)
    : appName_(std::move(appName)), iconName_(std::move(iconName)), queue_(SerialQueue::make("quorvel.notify")) {}

void DesktopNotifications::show(const std::string& summary, const std::string& body) {
    queue_->async([app = appName_, icon = iconName_, summary, body] {
        // Said once: a desktop without a notification server stays without one.
        static std::atomic<bool> toldMissing{false};
        std::string error;
        auto bus = dbus::Bus::open(dbus::BusKind::session, error);
        dbus::Reply reply;
        if (bus) {
            const std::string shown = bodyTakesMarkup(*bus) ? escapedMarkup(body) : body;
            // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
            reply = bus->call(dbus::notificationsNotify, error, "susssasa{sv}i", app.c_str(), std::uint32_t{0},
                              icon.c_str(), summary.c_str(), shown.c_str(), 0, 0, serverDefaultTimeout);
        }
        if (!reply && !toldMissing.exchange(true)) Log::info("Keine Benachrichtigung möglich: " + error);
    });
}

void DesktopNotifications::drain() { queue_->drain(); }

}  // namespace quorvel
