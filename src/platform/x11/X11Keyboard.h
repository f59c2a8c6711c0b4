#pragma once
// What tells the local keyboard's shape. The keyboard configuration names a
// model and a layout, but the model is rarely the hardware's: Debian's
// installer writes pc105 whatever the keyboard, and an X server started
// without a model takes pc105 too (its geometry has the key beside the left
// Shift). So the evidence, strongest first: a press of the key only ISO
// keyboards have, from then on; a model that names the hardware; the shape
// the keyboards sold for the layout have.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/InputSource.h"

typedef struct _XDisplay Display;

namespace quorvel::X11Keyboard {

// The key beside the left Shift ("<>" on a German keyboard), evdev.
inline constexpr std::uint32_t isoKey = 86;

// XKB's names for the keyboard: the model and the first layout.
struct Description {
    std::string model;
    std::string layout;
    bool operator==(const Description&) const = default;
};

// ANSI for the PC models without the 102nd key, ISO for pc102 and the
// other models with it that someone chose, JIS for the Japanese ones; none
// for pc105, the default, and models that do not tell.
std::optional<KeyboardShape> shapeOfModel(std::string_view model);
// JIS for jp, ISO for the layouts whose keyboards have the key beside the
// left Shift (German, French, British, Spanish, Italian, Nordic and the
// like), ANSI for us and every other.
KeyboardShape shapeOfLayout(std::string_view layout);
// The ISO key once pressed, else the model where it names the hardware,
// else the layout.
KeyboardShape judge(const Description& keyboard, bool isoKeySeen);

// The names the keymap on this connection was built from (the root
// window's _XKB_RULES_NAMES), else the system's configured ones; with a
// null display only those. One round trip.
Description describe(Display* display);
// The same on a short connection of its own; `name` null means $DISPLAY.
Description describeDisplay(const char* name = nullptr);
// XKBMODEL and XKBLAYOUT of the system's keyboard configuration (Debian's
// /etc/default/keyboard), which Wayland compositors start from as well.
std::optional<Description> configured(const std::filesystem::path& file = "/etc/default/keyboard");

// Every user's key press passes here: the ISO key makes the keyboard ISO
// for the rest of the process. Any thread.
void keyPressed(std::uint32_t evdev);
bool isoKeySeen();

namespace Testing {
// Forgets the ISO key's press.
void forgetKeys();
}  // namespace Testing

}  // namespace quorvel::X11Keyboard
