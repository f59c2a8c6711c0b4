/*
 * Turns hex text into bytes and keys, and bytes back into hex, so that tests can write keys and
 * expected messages as literals. Unusable input is reported through ADD_FAILURE and a value is
 * still returned, so the calling test runs on to its own checks.
 */
#pragma once
// Small helpers shared by the secure-channel tests: hex in and out, text as
// bytes, keys from hex.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "secure/NoiseError.h"
#include "secure/X25519Key.h"

namespace quorvel {
// Failures print as their text form in test output.
inline void PrintTo(const NoiseError& error, std::ostream* os) { *os << error.text(); }
}  // namespace quorvel

namespace quorvel::testing {

// Takes two digits at a time, so an odd last digit is dropped: "abc" gives the single byte 0xab.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        ADD_FAILURE() << "not a hex digit: " << c;
        return 0;
    };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A view, not a copy: the text must outlive it. bytesOf is the variant that owns its bytes.
inline std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes bytesOf(std::string_view text) {
    auto view = bytes(text);
    return Bytes(view.begin(), view.end());
}

// A refused key fails the test and is replaced by a fresh random one, because a key must be
// returned.
inline X25519Key keyFromHex(std::string_view privateHex) {
    auto key = X25519Key::fromPrivateBytes(unhex(privateHex));
    if (!key) ADD_FAILURE() << "key refused: " << privateHex;
    return key ? *key : *X25519Key::generate();
}

inline X25519Key freshKey() { return *X25519Key::generate(); }

constexpr std::string_view prologue = "Quorvel/2";

}  // namespace quorvel::testing
