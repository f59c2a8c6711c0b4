#include "system/SystemControl.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dbus/Services.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/pulse/PulseVolume.h"
#include "platform/Desktop.h"
#include "platform/x11/X11Session.h"
#include "settings/Loc.h"
#include "system/Backlight.h"
#include "base/Log.h"
#include "system/PowerAssertion.h"

extern char** environ;

namespace quorvel::SystemControl {
namespace {

const std::vector<std::string> standardSleepTool = {"/usr/bin/xset", "dpms", "force", "off"};

std::mutex settingsLock;
std::filesystem::path sysRoot = "/";
std::vector<std::string> sleepTool = standardSleepTool;
std::function<void(const std::string&)> explainer;

// The display-sleep tool (xset dpms force off) turns DPMS on as a side
// effect: the state the user had before the first sleep we caused, until a
// wake puts it back.
std::optional<bool> dpmsBeforeSleep;
std::function<std::optional<bool>()> dpmsEnabled = [] { return X11Session::dpmsEnabled(); };
std::function<void(bool)> setDpmsEnabled = [](bool on) { X11Session::setDpmsEnabled(on); };

std::filesystem::path root() {
    std::lock_guard lock(settingsLock);
    return sysRoot;
}

// Levels arrive from the network; a value that is no number changes nothing.
bool clampLevel(float& v) {
    if (!std::isfinite(v)) return false;
    v = std::clamp(v, 0.0f, 1.0f);
    return true;
}

// logind writes the backlight for the user of an active session, which
// needs no root and no udev rule.
bool setThroughLogind(const Backlight::Device& device, long raw) {
    std::string error;
    auto bus = dbus::Bus::open(dbus::BusKind::system, error);
    if (!bus) return false;
    return static_cast<bool>(
        bus->call(dbus::logindSetBrightness, error, "ssu", "backlight", device.name.c_str(),
                  static_cast<std::uint32_t>(raw)));
}

void explain() {
    const std::string text =
        L("Tastatur und Maus lassen sich nur in einer X11-Sitzung weitergeben. Melde dich ab und wähle "
          "beim Anmelden eine X11-Sitzung (Xorg).");
    std::function<void(const std::string&)> show;
    {
        std::lock_guard lock(settingsLock);
        show = explainer;
    }
    Log::info("Eingabe-Weitergabe nicht möglich: keine X11-Sitzung mit XInput2 und XTest");
    if (show) show(text);
}

}  // namespace

float brightness() {
    for (const auto& device : Backlight::devices(root()))
        if (const auto level = Backlight::level(device)) return *level;
    return fallbackLevel;
}

void setBrightness(float v) {
    if (!clampLevel(v)) return;
    const auto devices = Backlight::devices(root());
    if (devices.empty()) return;
    // The device that brightness() reads is the one to change.
    auto target = std::find_if(devices.begin(), devices.end(),
                               [](const auto& d) { return Backlight::level(d).has_value(); });
    const auto& device = target != devices.end() ? *target : devices.front();
    const long raw = Backlight::rawFor(device, v);
    if (!setThroughLogind(device, raw)) Backlight::write(device, raw);
}

float volume() {
    const auto level = PulseVolume::read();
    return level ? level->volume : fallbackLevel;
}

void setVolume(float v) {
    if (clampLevel(v)) PulseVolume::setVolume(v);
}

bool isMuted() {
    const auto level = PulseVolume::read();
    return level && level->muted;
}

void setMuted(bool on) { PulseVolume::setMuted(on); }

void sleepDisplayNow() {
    std::vector<std::string> command;
    std::function<std::optional<bool>()> readDpms;
    {
        std::lock_guard lock(settingsLock);
        command = sleepTool;
        if (!dpmsBeforeSleep) readDpms = dpmsEnabled;
    }
    if (readDpms) {
        const std::optional<bool> before = readDpms();
        std::lock_guard lock(settingsLock);
        if (!dpmsBeforeSleep) dpmsBeforeSleep = before;
    }
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The tool gets none of the receiver's descriptors, whatever flags a
    // library left on them.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    // Nobody waits for the tool, but its exit status must be collected, or
    // it stays behind as a zombie for the life of the receiver.
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the tool still runs; only its exit goes unreaped.
    }
}

void wakeDisplay() {
    X11Session::wakeDisplay();
    std::optional<bool> before;
    std::function<void(bool)> setDpms;
    {
        std::lock_guard lock(settingsLock);
        before = std::exchange(dpmsBeforeSleep, std::nullopt);
        setDpms = setDpmsEnabled;
    }
    // A user who had DPMS off would otherwise see the screen blank by itself
    // from now on.
    if (before && !*before && setDpms) setDpms(false);
    {
        // The desktop's own idle timer blanks the screen as well; tell it the
        // user is here.
        std::string error;
        if (auto bus = dbus::Bus::open(dbus::BusKind::session, error))
            bus->call(dbus::screenSaverActivity, error, "");
    }
    // Keeps the display from blanking again right away, as a user's touch would.
    auto hold = std::make_shared<PowerAssertion>("UserIsActive", "Quorvel wake");
    MainQueue::get()->after(wakeHold, [hold]() mutable { hold.reset(); });
}

bool hasAccessibility() {
    // Under Wayland an X server (XWayland) may answer, but it sees only its
    // own clients' input, not the session's, and the pointer warps of edge
    // switching have brought it down.
    return sessionKind() == SessionKind::x11 && X11Session::hasGlobalInput();
}

void requestAccessibility() {
    if (!hasAccessibility()) explain();
}

void openPrivacyPane(const std::string&) {
    // No settings pane grants global input here; requestAccessibility has
    // already explained what to do instead, and once is enough.
}

void setExplainer(std::function<void(const std::string& text)> show) {
    std::lock_guard lock(settingsLock);
    explainer = std::move(show);
}

namespace Testing {
void useRoot(std::filesystem::path path) {
    std::lock_guard lock(settingsLock);
    sysRoot = std::move(path);
}
void useDisplaySleepTool(std::vector<std::string> command) {
    std::lock_guard lock(settingsLock);
    sleepTool = command.empty() ? standardSleepTool : std::move(command);
}
void useDpms(std::function<std::optional<bool>()> enabled, std::function<void(bool)> setEnabled) {
    std::lock_guard lock(settingsLock);
    dpmsBeforeSleep.reset();
    dpmsEnabled = enabled ? std::move(enabled) : [] { return X11Session::dpmsEnabled(); };
    setDpmsEnabled = setEnabled ? std::move(setEnabled) : [](bool on) { X11Session::setDpmsEnabled(on); };
}
}  // namespace Testing

}  // namespace quorvel::SystemControl
