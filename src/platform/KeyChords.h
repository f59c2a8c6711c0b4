#pragma once
// The receiver's own key chords: pressed locally they are never forwarded,
// and each does one thing of the receiver's. Every source judges a press by
// this one table: the X server's grabs are made from it, the window's own
// keys are matched against it, and capture looks up what a chord does.
// Keys are evdev codes (by their position, so a chord is the same key on
// every layout); Shift and the locks may be held as well.
//
// Layer platform: plain data the adapters and capture share.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

namespace ChordModifier {
inline constexpr unsigned control = 1, alt = 2, super = 4;
}

enum class ChordAction { toggleForwarding, toggleStatistics };

struct KeyChord {
    ChordAction action;
    std::uint32_t evdev;
    unsigned modifiers;     // ChordModifier bits, all of them held
    std::string_view name;  // for the log; the status window says it in its own words
};

inline constexpr KeyChord receiverChords[] = {
    {ChordAction::toggleForwarding, 28 /* Return */, ChordModifier::control | ChordModifier::alt | ChordModifier::super,
     "Strg-Alt-Super-Eingabe"},
    {ChordAction::toggleStatistics, 31 /* S */, ChordModifier::control | ChordModifier::alt | ChordModifier::super,
     "Strg-Alt-Super-S"},
};

// Whether some chord of the table is made with this key.
constexpr bool isChordKey(std::uint32_t evdev) {
    for (const KeyChord& c : receiverChords)
        if (c.evdev == evdev) return true;
    return false;
}

// The chord of this key while `held` holds all its modifiers; none for any other press.
constexpr std::optional<KeyChord> chordOf(std::uint32_t evdev, unsigned held) {
    for (const KeyChord& c : receiverChords)
        if (c.evdev == evdev && (held & c.modifiers) == c.modifiers) return c;
    return std::nullopt;
}

}  // namespace quorvel
