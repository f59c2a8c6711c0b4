#include "session/KeyMap.h"

#include <algorithm>
#include <array>

namespace quorvel {
namespace {

// evdev codes as the Linux input layer numbers them; sender codes as the
// sender's keyboards report them. Names are the keycaps of a US keyboard.
constexpr KeyMapEntry table[] = {
    // Letters, in the sender's code order.
    {30, 0x00, "A"}, {31, 0x01, "S"}, {32, 0x02, "D"}, {33, 0x03, "F"}, {35, 0x04, "H"},
    {34, 0x05, "G"}, {44, 0x06, "Z"}, {45, 0x07, "X"}, {46, 0x08, "C"}, {47, 0x09, "V"},
    {48, 0x0B, "B"}, {16, 0x0C, "Q"}, {17, 0x0D, "W"}, {18, 0x0E, "E"}, {19, 0x0F, "R"},
    {21, 0x10, "Y"}, {20, 0x11, "T"}, {24, 0x1F, "O"}, {22, 0x20, "U"}, {23, 0x22, "I"},
    {25, 0x23, "P"}, {38, 0x25, "L"}, {36, 0x26, "J"}, {37, 0x28, "K"}, {49, 0x2D, "N"},
    {50, 0x2E, "M"},
    // Digits.
    {2, 0x12, "1"}, {3, 0x13, "2"}, {4, 0x14, "3"}, {5, 0x15, "4"}, {7, 0x16, "6"},
    {6, 0x17, "5"}, {10, 0x19, "9"}, {8, 0x1A, "7"}, {9, 0x1C, "8"}, {11, 0x1D, "0"},
    // Punctuation of the main block.
    {13, 0x18, "="}, {12, 0x1B, "-"}, {27, 0x1E, "]"}, {26, 0x21, "["}, {40, 0x27, "'"},
    {39, 0x29, ";"}, {43, 0x2A, "\\"}, {51, 0x2B, ","}, {53, 0x2C, "/"}, {52, 0x2F, "."},
    {41, 0x32, "`"},
    // The ISO key beside the left Shift ("<>" on a German keyboard), as an
    // ANSI keyboard would have it; see isoSwap.
    {86, 0x0A, "ISO <>"},
    // Editing and whitespace.
    {28, 0x24, "Return"}, {15, 0x30, "Tab"}, {57, 0x31, "Space"}, {14, 0x33, "Backspace"},
    {1, 0x35, "Escape"}, {111, 0x75, "Delete"},
    // Modifiers: Control stays Control, Alt is Option, Super is Command,
    // AltGr is the right Option.
    {125, 0x37, "Left Command"}, {126, 0x36, "Right Command"},
    {42, 0x38, "Left Shift"}, {54, 0x3C, "Right Shift"},
    {58, 0x39, "Caps Lock"},
    {56, 0x3A, "Left Option"}, {100, 0x3D, "Right Option"},
    {29, 0x3B, "Left Control"}, {97, 0x3E, "Right Control"},
    {464, 0x3F, "Fn"},
    // Function keys. The sender's keyboards put F13 to F15 where PC
    // keyboards have Print, Scroll Lock and Pause.
    {59, 0x7A, "F1"}, {60, 0x78, "F2"}, {61, 0x63, "F3"}, {62, 0x76, "F4"}, {63, 0x60, "F5"},
    {64, 0x61, "F6"}, {65, 0x62, "F7"}, {66, 0x64, "F8"}, {67, 0x65, "F9"}, {68, 0x6D, "F10"},
    {87, 0x67, "F11"}, {88, 0x6F, "F12"}, {183, 0x69, "F13"}, {184, 0x6B, "F14"},
    {185, 0x71, "F15"}, {186, 0x6A, "F16"}, {187, 0x40, "F17"}, {188, 0x4F, "F18"},
    {189, 0x50, "F19"}, {190, 0x5A, "F20"},
    {99, 0x69, "F13", false}, {70, 0x6B, "F14", false}, {119, 0x71, "F15", false},
    // Navigation. Help sits where PC keyboards have Insert.
    {110, 0x72, "Help"}, {138, 0x72, "Help", false},
    {102, 0x73, "Home"}, {104, 0x74, "Page Up"}, {107, 0x77, "End"}, {109, 0x79, "Page Down"},
    {105, 0x7B, "Left"}, {106, 0x7C, "Right"}, {108, 0x7D, "Down"}, {103, 0x7E, "Up"},
    // The application (context menu) key.
    {127, 0x6E, "Menu"},
    // Keypad. Clear sits where PC keypads have Num Lock.
    {82, 0x52, "Keypad 0"}, {79, 0x53, "Keypad 1"}, {80, 0x54, "Keypad 2"}, {81, 0x55, "Keypad 3"},
    {75, 0x56, "Keypad 4"}, {76, 0x57, "Keypad 5"}, {77, 0x58, "Keypad 6"}, {71, 0x59, "Keypad 7"},
    {72, 0x5B, "Keypad 8"}, {73, 0x5C, "Keypad 9"}, {83, 0x41, "Keypad ."}, {55, 0x43, "Keypad *"},
    {78, 0x45, "Keypad +"}, {74, 0x4E, "Keypad -"}, {98, 0x4B, "Keypad /"},
    {96, 0x4C, "Keypad Enter"}, {117, 0x51, "Keypad ="}, {69, 0x47, "Keypad Clear"},
    {121, 0x5F, "Keypad ,"}, {95, 0x5F, "Keypad ,", false},
    // Japanese keyboards: Yen, Ro, and the two input-mode keys beside the
    // space bar (Lang1/Lang2 on the sender's JIS keyboards, Henkan and
    // Muhenkan on PC ones).
    {124, 0x5D, "Yen"}, {89, 0x5E, "Ro"},
    {123, 0x66, "Eisu"}, {122, 0x68, "Kana"},
    {94, 0x66, "Eisu", false}, {92, 0x68, "Kana", false},
    // Media and display keys that the sender has as key codes.
    {113, 0x4A, "Mute"}, {114, 0x49, "Volume Down"}, {115, 0x48, "Volume Up"},
    {225, 0x90, "Brightness Up"}, {224, 0x91, "Brightness Down"},
    {120, 0xA0, "Mission Control"},
};

// Function keys and the navigation block carry the function bit on the
// sender's keyboards; arrows carry the keypad bit as well.
constexpr std::uint16_t functionBitKeys[] = {
    0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F, 0x69, 0x6B,
    0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A, 0x72, 0x73, 0x74, 0x75, 0x77, 0x79,
};
constexpr std::uint16_t arrowKeys[] = {0x7B, 0x7C, 0x7D, 0x7E};
constexpr std::uint16_t keypadKeys[] = {
    0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C, 0x41, 0x43,
    0x45, 0x4E, 0x4B, 0x4C, 0x51, 0x47, 0x5F,
};

struct Modifier {
    std::uint16_t sender;
    ModifierBits bits;
};
constexpr Modifier modifiers[] = {
    {0x37, {SenderFlags::command, SenderFlags::leftCommand}},
    {0x36, {SenderFlags::command, SenderFlags::rightCommand}},
    {0x38, {SenderFlags::shift, SenderFlags::leftShift}},
    {0x3C, {SenderFlags::shift, SenderFlags::rightShift}},
    {0x3A, {SenderFlags::option, SenderFlags::leftOption}},
    {0x3D, {SenderFlags::option, SenderFlags::rightOption}},
    {0x3B, {SenderFlags::control, SenderFlags::leftControl}},
    {0x3E, {SenderFlags::control, SenderFlags::rightControl}},
    {0x39, {SenderFlags::capsLock, 0}},
    {0x3F, {SenderFlags::fn, 0}},
};

template <std::size_t N>
constexpr bool contains(const std::uint16_t (&list)[N], std::uint16_t code) {
    return std::find(std::begin(list), std::end(list), code) != std::end(list);
}

// On the sender's ISO keyboards the key left of "1" reports 0x0A and the
// key beside the left Shift 0x32: the other way round from the table.
struct IsoSwap {
    std::uint32_t evdev;
    std::uint16_t sender;
};
constexpr IsoSwap isoSwap[] = {{41, 0x0A}, {86, 0x32}};

const KeyMapEntry* bySender(std::uint16_t sender) {
    for (const auto& e : table)
        if (e.sender == sender && e.primary) return &e;
    return nullptr;
}

}  // namespace

namespace KeyMap {

std::optional<std::uint16_t> toSender(std::uint32_t evdev, KeyboardShape shape) {
    if (shape == KeyboardShape::iso)
        for (const auto& s : isoSwap)
            if (s.evdev == evdev) return s.sender;
    for (const auto& e : table)
        if (e.evdev == evdev) return e.sender;
    return std::nullopt;
}

std::optional<std::uint32_t> toEvdev(std::uint16_t sender, KeyboardShape shape) {
    if (shape == KeyboardShape::iso)
        for (const auto& s : isoSwap)
            if (s.sender == sender) return s.evdev;
    if (const auto* e = bySender(sender)) return e->evdev;
    return std::nullopt;
}

std::string_view name(std::uint16_t sender) {
    if (const auto* e = bySender(sender)) return e->name;
    return {};
}

std::optional<ModifierBits> modifier(std::uint16_t sender) {
    for (const auto& m : modifiers)
        if (m.sender == sender) return m.bits;
    return std::nullopt;
}

std::uint64_t keyFlags(std::uint16_t sender) {
    std::uint64_t bits = 0;
    if (contains(functionBitKeys, sender) || contains(arrowKeys, sender)) bits |= SenderFlags::fn;
    if (contains(keypadKeys, sender) || contains(arrowKeys, sender)) bits |= SenderFlags::numericPad;
    return bits;
}

std::span<const KeyMapEntry> entries() { return table; }

}  // namespace KeyMap
}  // namespace quorvel
