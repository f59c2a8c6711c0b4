#pragma once
// Run-time translation of the German user-interface texts. Translations live
// in Localization/<code>.json among the resources: one JSON object per
// language mapping each German source text (exactly as the program passes it
// to L, placeholders included) to its translation. German needs no file.
//
// L(text) gives the text in the active language, falling back to English and
// then to the German source; L(format, args…) then formats the translation
// with "%@" (a string) and "%.0f" (a number without decimals). Both may be
// called from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "settings/AppLanguage.h"

namespace quorvel {

class Defaults;

class Loc {
public:
    using SystemLanguages = std::function<std::vector<std::string>()>;

    // Reads "appLanguage" from `defaults` (absent or unknown: follow the
    // system) and applies it. Translations are read from
    // `resources`/Localization, or from the bundle's resources when absent;
    // the system's preferred languages come from `systemLanguages`, by
    // default from the environment.
    explicit Loc(std::shared_ptr<Defaults> defaults,
                 std::optional<std::filesystem::path> resources = std::nullopt,
                 SystemLanguages systemLanguages = nullptr);

    // The application's instance on the standard defaults, created on first use.
    static std::shared_ptr<Loc> shared();
    // Replaces the shared instance (tests); nullptr creates a fresh one on next use.
    static void useShared(std::shared_ptr<Loc> loc);

    // Makes `language` active. `system` forgets any language stored under
    // "AppleLanguages" and follows the preferred languages; any other
    // language is stored there as the only preference.
    void apply(AppLanguage language);

    // The translation of `key`, which matches whole texts regardless of
    // Unicode composition; `key` itself when there is none.
    std::string text(std::string_view key) const;

    // The active language; never `system`.
    AppLanguage current() const;

    // The preferred languages: "AppleLanguages" in the defaults when it is
    // there, else the system's list.
    std::vector<std::string> preferredLanguages() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Table = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    Table load(AppLanguage language) const;

    const std::shared_ptr<Defaults> defaults_;
    const std::optional<std::filesystem::path> resources_;
    const SystemLanguages systemLanguages_;

    // Held only while a lookup or a switch reads or replaces the three below;
    // files are read before it is taken.
    mutable std::mutex lock_;
    Table table_;
    Table fallback_;
    AppLanguage current_ = AppLanguage::de;
};

// One argument of a formatted text: a string for "%@", a number for "%.0f".
using LocArgument = std::variant<std::string_view, double>;

// Formats `format` printf-style without a locale: "%@" inserts the next
// argument as text (a number in its shortest form), "%.0f" as a number
// rounded to a whole one, "%%" is a percent sign; anything else is copied as
// it is. A missing argument, or a string for "%.0f", inserts nothing.
std::string formatText(std::string_view format, std::span<const LocArgument> arguments);

// The conversions of `format` in order ("%@", "%.0f", or any other printf
// conversion, which a translation must not introduce); "%%" and a lone "%"
// before a non-conversion ("75 %, Retina") are none.
std::vector<std::string> conversions(std::string_view format);

std::string L(std::string_view text);

namespace detail {
template <class T>
LocArgument locArgument(const T& value) {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        return static_cast<double>(value);
    } else if constexpr (std::is_convertible_v<const T&, const char*>) {
        const char* text = value;
        return std::string_view(text ? text : "");
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>,
                      "L formats strings (\"%@\") and numbers (\"%.0f\")");
        return std::string_view(value);
    }
}
}  // namespace detail

template <class First, class... Rest>
std::string L(std::string_view format, const First& first, const Rest&... rest) {
    const LocArgument arguments[] = {detail::locArgument(first), detail::locArgument(rest)...};
    return formatText(L(format), arguments);
}

}  // namespace quorvel
