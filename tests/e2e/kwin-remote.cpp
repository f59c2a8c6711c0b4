// The user's hands and eyes in a headless KWin, through its own interfaces:
//
//   kwin-remote keys COMBO…          each combo pressed and let go, e.g. ctrl+alt+super+Return
//   kwin-remote click X Y [BUTTON]   the pointer to X,Y of the screen and a click
//   kwin-remote screenshot FILE [active]
//                                    the whole screen, or the window that has the
//                                    keyboard, as a PPM file (org.kde.KWin.ScreenShot2)
//
// Input goes through KWin's fake input protocol, which reaches the same
// filters as a real keyboard (global shortcuts, a window's inhibitor). KWin
// offers that protocol, and answers screenshot calls, only to programs whose
// desktop file asks for them by this program's path (X-KDE-Wayland-Interfaces,
// X-KDE-DBUS-Restricted-Interfaces); the world writes that file.

#include "fake-input-client-protocol.h"

#include <linux/input-event-codes.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

int fail(const std::string& why) {
    std::fprintf(stderr, "kwin-remote: %s\n", why.c_str());
    return 1;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Input {
    wl_display* display = nullptr;
    org_kde_kwin_fake_input* fake = nullptr;
    std::uint32_t version = 0;

    ~Input() {
        if (fake) org_kde_kwin_fake_input_destroy(fake);
        if (display) wl_display_disconnect(display);
    }
    void flush() { wl_display_roundtrip(display); }
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* input = static_cast<Input*>(data);
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0) return;
    input->version = std::min<std::uint32_t>(version, 4);
    input->fake = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, input->version));
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

// Empty on success, else why not.
std::string connect(Input& input) {
    input.display = wl_display_connect(nullptr);
    if (!input.display) return "no Wayland display";
    wl_registry* registry = wl_display_get_registry(input.display);
    wl_registry_add_listener(registry, &registryListener, &input);
    wl_display_roundtrip(input.display);
    wl_registry_destroy(registry);
    if (!input.fake) return "KWin offers no org_kde_kwin_fake_input to this program";
    if (input.version < 4) return "KWin's fake input has no keyboard (version " + std::to_string(input.version) + ")";
    org_kde_kwin_fake_input_authenticate(input.fake, "kwin-remote", "the tests' keyboard and pointer");
    input.flush();
    return {};
}

const std::map<std::string, std::uint32_t> keyCodes{
    {"ctrl", KEY_LEFTCTRL}, {"control", KEY_LEFTCTRL}, {"alt", KEY_LEFTALT}, {"super", KEY_LEFTMETA},
    {"shift", KEY_LEFTSHIFT}, {"Return", KEY_ENTER}, {"Escape", KEY_ESC}, {"Tab", KEY_TAB},
    {"space", KEY_SPACE}, {"a", KEY_A}, {"c", KEY_C}, {"q", KEY_Q},
};

int keys(int argc, char** argv) {
    std::vector<std::vector<std::uint32_t>> combos;
    for (int i = 0; i < argc; ++i) {
        std::vector<std::uint32_t> codes;
        std::string combo = argv[i];
        for (std::size_t start = 0; start <= combo.size();) {
            std::size_t end = combo.find('+', start);
            if (end == std::string::npos) end = combo.size();
            auto found = keyCodes.find(combo.substr(start, end - start));
            if (found == keyCodes.end()) return fail("unknown key in " + combo);
            codes.push_back(found->second);
            start = end + 1;
        }
        combos.push_back(codes);
    }
    Input input;
    if (auto why = connect(input); !why.empty()) return fail(why);
    for (const auto& codes : combos) {
        for (auto code : codes) {
            org_kde_kwin_fake_input_keyboard_key(input.fake, code, WL_KEYBOARD_KEY_STATE_PRESSED);
            input.flush();
            pause(30);
        }
        for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
            org_kde_kwin_fake_input_keyboard_key(input.fake, *code, WL_KEYBOARD_KEY_STATE_RELEASED);
            input.flush();
            pause(30);
        }
        pause(200);
    }
    return 0;
}

int click(double x, double y, int button) {
    const std::map<int, std::uint32_t> buttons{{1, BTN_LEFT}, {2, BTN_MIDDLE}, {3, BTN_RIGHT}};
    auto code = buttons.find(button);
    if (code == buttons.end()) return fail("unknown button");
    Input input;
    if (auto why = connect(input); !why.empty()) return fail(why);
    org_kde_kwin_fake_input_pointer_motion_absolute(input.fake, wl_fixed_from_double(x), wl_fixed_from_double(y));
    input.flush();
    pause(200);
    org_kde_kwin_fake_input_button(input.fake, code->second, WL_POINTER_BUTTON_STATE_PRESSED);
    input.flush();
    pause(50);
    org_kde_kwin_fake_input_button(input.fake, code->second, WL_POINTER_BUTTON_STATE_RELEASED);
    input.flush();
    pause(200);
    return 0;
}

// Reads one unsigned entry of a{sv}; the message stands inside the array.
bool readResults(sd_bus_message* reply, std::map<std::string, std::uint64_t>& out) {
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) return false;
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) return false;
        if (sd_bus_message_peek_type(reply, &type, &contents) < 0) return false;
        if (contents && contents[0] == 'u' && contents[1] == 0) {
            std::uint32_t value = 0;
            if (sd_bus_message_read(reply, "v", "u", &value) < 0) return false;
            out[key] = value;
        } else if (contents && contents[0] == 'i' && contents[1] == 0) {
            std::int32_t value = 0;
            if (sd_bus_message_read(reply, "v", "i", &value) < 0) return false;
            out[key] = std::uint64_t(value);
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            return false;
        }
        sd_bus_message_exit_container(reply);
    }
    return sd_bus_message_exit_container(reply) >= 0;
}

int screenshot(const char* path, bool activeWindow) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return fail("no session bus");
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return fail("no pipe");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // KWin writes the pixels into the pipe after it has answered.
    int r = sd_bus_call_method(bus, "org.kde.KWin.ScreenShot2", "/org/kde/KWin/ScreenShot2",
                               "org.kde.KWin.ScreenShot2", activeWindow ? "CaptureActiveWindow" : "CaptureWorkspace", &error, &reply, "a{sv}h", 0,
                               pipeFds[1]);
    close(pipeFds[1]);
    if (r < 0) {
        std::string why = std::string("no screenshot: ") + (error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        sd_bus_unref(bus);
        close(pipeFds[0]);
        return fail(why);
    }
    std::map<std::string, std::uint64_t> results;
    const bool read = readResults(reply, results);
    sd_bus_message_unref(reply);
    sd_bus_unref(bus);
    std::vector<unsigned char> pixels;
    unsigned char chunk[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) pixels.insert(pixels.end(), chunk, chunk + n);
    close(pipeFds[0]);
    const auto width = results["width"], height = results["height"], stride = results["stride"];
    // QImage's formats by number: RGB32, ARGB32 and its premultiplied form
    // lie in memory as B, G, R, A on this machine; RGBX8888, RGBA8888 and
    // its premultiplied form as R, G, B, A.
    const auto format = results["format"];
    const bool bgra = format >= 4 && format <= 6, rgba = format >= 16 && format <= 18;
    if (!read || !(bgra || rgba) || width == 0 || height == 0 || stride < width * 4 || pixels.size() < stride * height)
        return fail("the screenshot's answer is not an image of 32-bit pixels (format " + std::to_string(format) + ")");
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const unsigned char* p = &pixels[y * stride + x * 4];
            const char rgb[3] = {char(p[bgra ? 2 : 0]), char(p[1]), char(p[bgra ? 0 : 2])};
            out.write(rgb, 3);
        }
    }
    return out ? 0 : fail(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "keys" && argc > 2) return keys(argc - 2, argv + 2);
    if (what == "click" && (argc == 4 || argc == 5))
        return click(std::stod(argv[2]), std::stod(argv[3]), argc == 5 ? std::stoi(argv[4]) : 1);
    if (what == "screenshot" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "active")))
        return screenshot(argv[2], argc == 4);
    return fail("usage: kwin-remote keys COMBO… | click X Y [BUTTON] | screenshot FILE [active]");
}
