#include "session/InputEventText.h"

#include <cstdio>

#include "session/KeyMap.h"

namespace quorvel {
namespace {

std::string keyName(std::uint16_t code) {
    const auto name = KeyMap::name(code);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%02X", unsigned(code));
    return name.empty() ? std::string(buffer) : std::string(name) + " (" + buffer + ")";
}

std::string number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4g", v);
    return buffer;
}

}  // namespace

std::string describeFlags(std::uint64_t flags) {
    struct Bit {
        std::uint64_t mask;
        const char* name;
    };
    static constexpr Bit bits[] = {
        {SenderFlags::capsLock, "CapsLock"}, {SenderFlags::shift, "Shift"},     {SenderFlags::control, "Control"},
        {SenderFlags::option, "Option"},     {SenderFlags::command, "Command"}, {SenderFlags::numericPad, "Keypad"},
        {SenderFlags::fn, "Fn"},
    };
    std::string out;
    for (const auto& b : bits) {
        if (!(flags & b.mask)) continue;
        if (!out.empty()) out += '+';
        out += b.name;
    }
    return out.empty() ? "-" : out;
}

std::string describe(const InputEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, InputEvent::Key>) {
                return std::string("key ") + (e.down ? "down " : "up ") + keyName(e.code) + " " + describeFlags(e.flags);
            } else if constexpr (std::is_same_v<T, InputEvent::Flags>) {
                return "flags " + keyName(e.code) + " " + describeFlags(e.flags);
            } else if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
                return "move " + number(e.x) + " " + number(e.y);
            } else if constexpr (std::is_same_v<T, InputEvent::MouseButton>) {
                return "button " + std::to_string(e.button) + (e.down ? " down " : " up ") + number(e.x) + " " +
                       number(e.y) + " clicks " + std::to_string(e.clicks);
            } else {
                return "scroll " + number(e.dx) + " " + number(e.dy) + (e.continuous ? " continuous" : "") +
                       " phase " + std::to_string(e.phase) + " momentum " + std::to_string(e.momentum);
            }
        },
        event.event);
}

}  // namespace quorvel
