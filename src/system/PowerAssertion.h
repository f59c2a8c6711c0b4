#pragma once
// Keeps the system from sleeping, and the desktop from blanking the screen,
// for as long as the object lives. Two holds are taken because neither covers
// the other: logind's idle inhibitor (its file descriptor is the hold) stops
// system sleep, and the desktop's screensaver inhibit (tied to our bus
// connection, released with its cookie) stops the desktop's own idle timer.
// Destruction releases whatever was taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

namespace dbus {
class Bus;
}

class PowerAssertion {
public:
    static std::unique_ptr<PowerAssertion> preventSystemSleep(const std::string& reason);
    // Takes the holds at once; `type` names what is kept awake, `reason` is
    // what the system shows to whoever asks why it does not sleep.
    PowerAssertion(const std::string& type, const std::string& reason);
    ~PowerAssertion();
    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;

    // True when at least one of the two holds was taken.
    bool active() const { return active_; }

private:
    int inhibitor_ = -1;
    std::unique_ptr<dbus::Bus> session_;
    std::optional<std::uint32_t> cookie_;
    bool active_ = false;
};

}  // namespace quorvel
