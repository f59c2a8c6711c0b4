#pragma once
// The languages the user interface can be shown in, and the raw-value form
// that every stored settings enumeration shares: each is a closed set of
// cases, iterable in declaration order, stored as its raw value string, and
// identified (`id`) by that string.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Specialised once per enumeration: `names[i]` is the raw value of the case
// whose underlying value is i, the cases being numbered 0, 1, 2 … in order.
template <class E>
struct RawValues;

template <class E>
concept RawValueEnum = requires { RawValues<E>::names; };

template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
    return RawValues<E>::names[static_cast<std::size_t>(value)];
}

template <RawValueEnum E>
constexpr std::string_view id(E value) {
    return rawValue(value);
}

template <RawValueEnum E>
constexpr auto allCases() {
    std::array<E, RawValues<E>::names.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
    return cases;
}

// Exact, case-sensitive match against the raw values; absent when none matches.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (E value : allCases<E>()) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

// `system` follows the system's preferred languages; every other case is a
// language, German being the one the program is written in.
enum class AppLanguage { system, de, en, fr, es, it, nl, da, sv, pl, ro, hu, ru, ja };

template <>
struct RawValues<AppLanguage> {
    static constexpr std::array<std::string_view, 14> names{
        "system", "de", "en", "fr", "es", "it", "nl", "da", "sv", "pl", "ro", "hu", "ru", "ja"};
};

// The first supported language among `preferred` (most wanted first): an
// entry counts by its first two characters, lower-cased, so "de-DE" and
// "de_AT" are German and "pt-BR" is skipped. English when none matches.
AppLanguage fromSystem(const std::vector<std::string>& preferred);

// Reads one environment variable; absent or empty both mean "not set".
using Environment = std::function<const char*(const char*)>;

// The desktop's preferred languages, read the way gettext reads them: the
// locale of messages is the first set one of LC_ALL, LC_MESSAGES and LANG;
// when it is "C" or "POSIX" (or nothing is set) there is no preference at
// all, otherwise the colon-separated LANGUAGE list, when set, replaces it.
// Entries lose their codeset and modifier ("de_DE.UTF-8@euro" → "de_DE").
std::vector<std::string> systemPreferredLanguages(const Environment& env = nullptr);

}  // namespace quorvel
