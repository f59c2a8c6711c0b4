#include "platform/x11/X11Keyboard.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>

#include "base/Log.h"
#include "platform/x11/X11ErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::X11Keyboard {
namespace {

std::atomic<bool> isoSeen{false};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Layouts whose keyboards, as sold where they are used, have the key beside
// the left Shift. Layouts typed on ANSI keyboards in their countries (pl,
// ru, ua, lt, lv, kr, cn, …) are not among them.
constexpr std::string_view isoLayouts[] = {
    "at", "ba", "be", "br", "ca", "ch", "cz", "de", "dk", "ee", "es", "fi", "fo", "fr", "gb", "gr",
    "hr", "hu", "ie", "is", "it", "latam", "lu", "mk", "mt", "nl", "no", "pt", "rs", "se", "si", "sk", "tr",
};

// The first of a comma-separated list, without a variant in parentheses.
std::string_view first(std::string_view list) {
    return list.substr(0, std::min(list.find(','), list.find('(')));
}

// The model and layout of the rules names the keymap was built from (the
// root window's _XKB_RULES_NAMES: rules, model, layout, variant, options).
std::optional<Description> rulesNames(Display* d) {
    const Atom names = XInternAtom(d, "_XKB_RULES_NAMES", True);
    if (names == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), names, 0, 1024, False, XA_STRING, &type, &format, &count, &after,
                           &data) != Success || !data)
        return std::nullopt;
    std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    const std::string all(reinterpret_cast<const char*>(data), count);
    std::string fields[3];
    std::size_t at = 0;
    for (auto& field : fields) {
        if (at > all.size()) return std::nullopt;
        const auto end = std::min(all.find('\0', at), all.size());
        field = all.substr(at, end - at);
        at = end + 1;
    }
    return Description{fields[1], std::string(first(fields[2]))};
}

std::string unquoted(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::optional<KeyboardShape> shapeOfModel(std::string_view model) {
    if (model == "applealu_iso" || startsWith(model, "pc102") || model == "abnt2") return KeyboardShape::iso;
    if (model == "applealu_ansi" || startsWith(model, "pc101") || startsWith(model, "pc104") ||
        startsWith(model, "pc86"))
        return KeyboardShape::ansi;
    if (model == "applealu_jis" || startsWith(model, "jp106")) return KeyboardShape::jis;
    return std::nullopt;
}

KeyboardShape shapeOfLayout(std::string_view layout) {
    layout = first(layout);
    if (layout == "jp") return KeyboardShape::jis;
    if (std::find(std::begin(isoLayouts), std::end(isoLayouts), layout) != std::end(isoLayouts))
        return KeyboardShape::iso;
    return KeyboardShape::ansi;
}

KeyboardShape judge(const Description& keyboard, bool isoKeySeen) {
    if (isoKeySeen) return KeyboardShape::iso;
    if (auto shape = shapeOfModel(keyboard.model)) return *shape;
    return shapeOfLayout(keyboard.layout);
}

Description describe(Display* display) {
    if (display) {
        X11ErrorTrap trap(display);
        if (auto names = rulesNames(display)) return *names;
    }
    return configured().value_or(Description{});
}

Description describeDisplay(const char* name) {
    Display* d = XOpenDisplay(name);
    const Description result = describe(d);
    if (d) XCloseDisplay(d);
    return result;
}

std::optional<Description> configured(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    Description found;
    std::string line;
    while (std::getline(in, line)) {
        if (startsWith(line, "XKBMODEL=")) found.model = unquoted(line.substr(9));
        if (startsWith(line, "XKBLAYOUT=")) found.layout = std::string(first(unquoted(line.substr(10))));
    }
    return found;
}

void keyPressed(std::uint32_t evdev) {
    if (evdev == isoKey && !isoSeen.exchange(true))
        Log::info("Tastatur: die Taste neben der linken Umschalttaste wurde gedrückt, die Tastatur gilt als ISO");
}

bool isoKeySeen() { return isoSeen; }

void Testing::forgetKeys() { isoSeen = false; }

}  // namespace quorvel::X11Keyboard
