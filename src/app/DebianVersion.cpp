#include "app/DebianVersion.h"

#include <charconv>

namespace quorvel {

namespace {

constexpr std::size_t maxLength = 128;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allowed(std::string_view part, std::string_view signs) {
    for (char c : part) {
        if (!isDigit(c) && !isAlpha(c) && signs.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// dpkg's weight of one character outside a digit run: the end of the text and
// digits weigh 0, "~" less than that, letters their code, other signs above
// every letter.
int weight(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    char c = s[i];
    if (isDigit(c)) return 0;
    if (isAlpha(c)) return static_cast<unsigned char>(c);
    if (c == '~') return -1;
    return static_cast<unsigned char>(c) + 256;
}

int compareParts(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
            int wa = weight(a, i), wb = weight(b, j);
            if (wa != wb) return wa - wb;
            ++i;
            ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        int firstDifference = 0;
        while (i < a.size() && j < b.size() && isDigit(a[i]) && isDigit(b[j])) {
            if (!firstDifference) firstDifference = a[i] - b[j];
            ++i;
            ++j;
        }
        if (i < a.size() && isDigit(a[i])) return 1;
        if (j < b.size() && isDigit(b[j])) return -1;
        if (firstDifference) return firstDifference;
    }
    return 0;
}

}  // namespace

std::optional<DebianVersion> DebianVersion::parse(std::string_view text) {
    if (text.empty() || text.size() > maxLength) return std::nullopt;
    DebianVersion v;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        std::string_view epoch = text.substr(0, colon);
        if (epoch.empty() || !allowed(epoch, "") || epoch.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        auto [end, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), v.epoch);
        if (ec != std::errc{}) return std::nullopt;
        text.remove_prefix(colon + 1);
    }
    if (auto dash = text.rfind('-'); dash != std::string_view::npos) {
        v.revision = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (v.revision.empty() || !allowed(v.revision, ".+~")) return std::nullopt;
    }
    if (text.empty() || !isDigit(text.front()) || !allowed(text, ".+~-:")) return std::nullopt;
    v.upstream = text;
    return v;
}

int DebianVersion::compare(const DebianVersion& a, const DebianVersion& b) {
    if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
    if (int c = compareParts(a.upstream, b.upstream)) return c;
    return compareParts(a.revision, b.revision);
}

}  // namespace quorvel
