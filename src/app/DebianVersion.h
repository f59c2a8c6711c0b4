#pragma once
// Package versions compared the way dpkg compares them:
// [epoch:]upstream[-revision], where "~" sorts before everything, even the
// end of the text (so 1.0~rc1 < 1.0), letters before other signs, and runs of
// digits compare as numbers.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct DebianVersion {
    unsigned long epoch = 0;
    std::string upstream;
    std::string revision;

    // Absent for anything dpkg would not accept as a version (empty parts,
    // letters in the epoch, signs outside dpkg's set, over 128 characters).
    static std::optional<DebianVersion> parse(std::string_view text);

    // Negative, zero or positive like strcmp.
    static int compare(const DebianVersion& a, const DebianVersion& b);

    friend bool operator<(const DebianVersion& a, const DebianVersion& b) { return compare(a, b) < 0; }
    friend bool operator==(const DebianVersion& a, const DebianVersion& b) { return compare(a, b) == 0; }
};

}  // namespace quorvel
