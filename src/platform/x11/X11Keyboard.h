#pragma once
// What the X server's keyboard description says about the keyboard's
// shape: whether its geometry has the key beside the left Shift, or, where
// the server keeps no geometry, whether the model of its rules names has it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/InputSource.h"

typedef struct _XDisplay Display;

namespace quorvel::X11Keyboard {

// ISO for the models with the 102nd key (pc102, pc105 and their variants),
// ANSI for the PC models without it, none for models that do not tell.
std::optional<KeyboardShape> shapeOfModel(std::string_view model);

// The keyboard on this connection: its geometry, then its rules' model,
// then the model the system configures for new sessions; ANSI when none
// tells. One round trip or two.
KeyboardShape shape(Display* display);
// The same on a short connection of its own; `name` null means $DISPLAY.
// Without a display only the system's configured model is asked.
KeyboardShape shapeOf(const char* name = nullptr);

// XKBMODEL of the system's keyboard configuration (Debian's
// /etc/default/keyboard), which Wayland compositors start from as well.
std::optional<std::string> configuredModel(const std::filesystem::path& file = "/etc/default/keyboard");

}  // namespace quorvel::X11Keyboard
