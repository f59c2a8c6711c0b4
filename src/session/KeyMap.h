#pragma once
// Physical keys between this computer and the sender. Key codes on the wire
// are the sender platform's virtual key codes and modifier flags are its
// event-flag bits; here keys are evdev codes (an X11 key code minus 8). The
// table maps positions, not characters: with the same layout on both sides a
// German QWERTZ or French AZERTY keyboard types what its keycaps say.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/InputSource.h"

namespace quorvel {

// The sender's modifier-flag bits.
namespace SenderFlags {
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t help = 0x400000;
inline constexpr std::uint64_t fn = 0x800000;
// Which of a pair of modifier keys is down; the sender's own keyboards set
// them beside the side-independent bit.
inline constexpr std::uint64_t leftControl = 0x1;
inline constexpr std::uint64_t leftShift = 0x2;
inline constexpr std::uint64_t rightShift = 0x4;
inline constexpr std::uint64_t leftCommand = 0x8;
inline constexpr std::uint64_t rightCommand = 0x10;
inline constexpr std::uint64_t leftOption = 0x20;
inline constexpr std::uint64_t rightOption = 0x40;
inline constexpr std::uint64_t rightControl = 0x2000;
}  // namespace SenderFlags

// Sender key codes the input code refers to by name.
namespace SenderKey {
inline constexpr std::uint16_t returnKey = 0x24;
inline constexpr std::uint16_t command = 0x37;
inline constexpr std::uint16_t capsLock = 0x39;
}  // namespace SenderKey

struct KeyMapEntry {
    std::uint16_t evdev = 0;
    std::uint16_t sender = 0;
    std::string_view name;
    // Several local keys may land on one sender key (Print on F13, Henkan on
    // Kana); the way back takes the primary one.
    bool primary = true;
};

// What a modifier key contributes to the flags while it is down (or, for
// Caps Lock, while its lock is engaged).
struct ModifierBits {
    std::uint64_t mask = 0;    // the side-independent bit
    std::uint64_t device = 0;  // the left or right bit, 0 when the key has no side
};

namespace KeyMap {
// The table holds an ANSI keyboard; on an ISO one the key left of "1" and
// the key beside the left Shift trade their sender codes, as they do on the
// sender's own ISO keyboards. A JIS keyboard's keys are in the table as
// they are (Yen, Ro, Eisu, Kana beside the ANSI ones).
std::optional<std::uint16_t> toSender(std::uint32_t evdev, KeyboardShape shape = KeyboardShape::ansi);
// The local key that types the sender's key; absent for codes without one.
std::optional<std::uint32_t> toEvdev(std::uint16_t sender, KeyboardShape shape = KeyboardShape::ansi);
// Shown by the development sender; empty for an unknown code.
std::string_view name(std::uint16_t sender);
std::optional<ModifierBits> modifier(std::uint16_t sender);
// Bits the sender's keyboards set on every event of this key, whatever is
// held: the keypad bit on keypad and arrow keys, the function bit on
// function, arrow and navigation keys.
std::uint64_t keyFlags(std::uint16_t sender);
std::span<const KeyMapEntry> entries();
}  // namespace KeyMap

}  // namespace quorvel
