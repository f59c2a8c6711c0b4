#pragma once
// JSON read from files and from peers, with a limit on nesting. The parser
// copes with any depth, but copying, writing out and walking a value recurse
// once per level, so a file of a few kilobytes of brackets would overflow
// the stack far from where it was read.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quorvel::JsonText {

// Far deeper than anything the program writes or expects.
inline constexpr int maxDepth = 64;

// No array or object in `text` lies deeper than `limit` (brackets inside
// strings do not count). Says nothing about whether the text is JSON.
bool withinDepth(std::string_view text, int limit = maxDepth);

// The value; none for text that is not JSON or nests deeper than maxDepth.
std::optional<nlohmann::json> parse(std::string_view text);

}  // namespace quorvel::JsonText
