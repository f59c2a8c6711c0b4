#pragma once
// Base64 in the standard alphabet with "=" padding and no line breaks: what
// the peer writes for byte strings and what the trust store keeps its keys in.
// Decoding is strict about the form (length a multiple of four, padding only at
// the end, no white space), so a text has exactly one reading.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/Bytes.h"

namespace quorvel::Base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// None for anything that is not well-formed padded Base64.
std::optional<Bytes> decode(std::string_view text);

}  // namespace quorvel::Base64
