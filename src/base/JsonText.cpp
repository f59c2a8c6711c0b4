/*
 * Counts brackets in the raw text before parsing it, so that a value nested too deeply is never
 * built.
 */
#include "base/JsonText.h"

namespace quorvel::JsonText {

bool withinDepth(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so in "a\"[" the inner quote does not
            // end the string and the bracket stays uncounted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::optional<nlohmann::json> parse(std::string_view text) {
    if (!withinDepth(text)) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error arrives as a discarded value.
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace quorvel::JsonText
