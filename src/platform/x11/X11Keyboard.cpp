#include "platform/x11/X11Keyboard.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/x11/X11ErrorTrap.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBgeom.h>

namespace quorvel::X11Keyboard {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether the geometry has a key named LSGT (the key between the left Shift
// and Z); none when the server keeps no geometry.
std::optional<bool> geometryHasIsoKey(Display* d) {
    XkbDescPtr desc = XkbAllocKeyboard();
    if (!desc) return std::nullopt;
    std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> owned(desc, [](XkbDescPtr k) { XkbFreeKeyboard(k, 0, True); });
    desc->dpy = d;
    desc->device_spec = XkbUseCoreKbd;
    if (XkbGetGeometry(d, desc) != Success || !desc->geom || desc->geom->num_sections == 0) return std::nullopt;
    for (int s = 0; s < desc->geom->num_sections; ++s) {
        const XkbSectionRec& section = desc->geom->sections[s];
        for (int r = 0; r < section.num_rows; ++r) {
            const XkbRowRec& row = section.rows[r];
            for (int k = 0; k < row.num_keys; ++k)
                if (std::strncmp(row.keys[k].name.name, "LSGT", XkbKeyNameLength) == 0) return true;
        }
    }
    return false;
}

// The model of the rules names the keymap was built from (the root
// window's _XKB_RULES_NAMES: rules, model, layout, variant, options).
std::optional<std::string> rulesModel(Display* d) {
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
    const auto first = all.find('\0');
    if (first == std::string::npos) return std::nullopt;
    const auto second = all.find('\0', first + 1);
    return all.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

KeyboardShape fromSystemConfiguration() {
    if (auto model = configuredModel())
        if (auto shape = shapeOfModel(*model)) return *shape;
    return KeyboardShape::ansi;
}

}  // namespace

std::optional<KeyboardShape> shapeOfModel(std::string_view model) {
    if (startsWith(model, "pc102") || startsWith(model, "pc105")) return KeyboardShape::iso;
    if (startsWith(model, "pc101") || startsWith(model, "pc104") || startsWith(model, "pc86"))
        return KeyboardShape::ansi;
    return std::nullopt;
}

KeyboardShape shape(Display* display) {
    if (!display) return fromSystemConfiguration();
    X11ErrorTrap trap(display);
    if (auto iso = geometryHasIsoKey(display)) return *iso ? KeyboardShape::iso : KeyboardShape::ansi;
    if (auto model = rulesModel(display))
        if (auto shape = shapeOfModel(*model)) return *shape;
    return fromSystemConfiguration();
}

KeyboardShape shapeOf(const char* name) {
    Display* d = XOpenDisplay(name);
    const KeyboardShape result = shape(d);
    if (d) XCloseDisplay(d);
    return result;
}

std::optional<std::string> configuredModel(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!startsWith(line, "XKBMODEL=")) continue;
        std::string value = line.substr(9);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

}  // namespace quorvel::X11Keyboard
