#include "system/PowerAssertion.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/dbus/Services.h"

namespace quorvel {
namespace {

constexpr const char* who = "Quorvel";
// Idle sleep is what a running picture must prevent; a sleep the user asks
// for (lid, menu) still happens.
constexpr const char* what = "idle:sleep";

int inhibitSleep(const std::string& reason) {
    std::string error;
    auto bus = dbus::Bus::open(dbus::BusKind::system, error);
    if (!bus) return -1;
    auto reply = bus->call(dbus::logindInhibit, error, "ssss", what, who, reason.c_str(), "block");
    int fd = -1;
    if (!reply.read("h", &fd) || fd < 0) return -1;
    // The reply owns its descriptor; ours must outlive it, and no child
    // process (the display-sleep tool) may inherit it and keep the hold.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

std::unique_ptr<PowerAssertion> PowerAssertion::preventSystemSleep(const std::string& reason) {
    return std::make_unique<PowerAssertion>("PreventUserIdleSystemSleep", reason);
}

PowerAssertion::PowerAssertion(const std::string&, const std::string& reason) {
    inhibitor_ = inhibitSleep(reason);

    std::string error;
    session_ = dbus::Bus::open(dbus::BusKind::session, error);
    if (session_) {
        auto reply = session_->call(dbus::screenSaverInhibit, error, "ss", who, reason.c_str());
        std::uint32_t cookie = 0;
        if (reply.read("u", &cookie)) cookie_ = cookie;
        else session_.reset();
    }
    active_ = inhibitor_ >= 0 || cookie_.has_value();
}

PowerAssertion::~PowerAssertion() {
    if (cookie_ && session_) {
        std::string error;
        session_->call(dbus::screenSaverUnInhibit, error, "u", *cookie_);
    }
    if (inhibitor_ >= 0) ::close(inhibitor_);
}

}  // namespace quorvel
