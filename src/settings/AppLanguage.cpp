/*
 * Picks the interface language from a list of locale names, and builds such a list from the
 * environment. systemPreferredLanguages gives names like "de_DE", most wanted first; fromSystem
 * walks a list of that kind and ends at English, also for the empty list that the C locale gives.
 * Neither keeps any state between calls.
 */
#include "settings/AppLanguage.h"

#include <cstdlib>

namespace quorvel {

AppLanguage fromSystem(const std::vector<std::string>& preferred) {
    for (const std::string& entry : preferred) {
        // substr stops at the end of the text, so an empty or one-letter entry gives a shorter
        // prefix, which matches no case.
        std::string prefix = entry.substr(0, 2);
        for (char& c : prefix) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (auto language = fromRawValue<AppLanguage>(prefix); language && *language != AppLanguage::system) {
            return *language;
        }
    }
    return AppLanguage::en;
}

namespace {

// The view points into the environment's own storage, so that must stay unchanged while it is
// parsed; languageOf copies what is kept.
std::string_view variable(const Environment& env, const char* name) {
    const char* value = env ? env(name) : std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// "de_DE.UTF-8@euro" → "de_DE"; the C locale names no language at all.
std::optional<std::string> languageOf(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    return std::string(locale);
}

}  // namespace

std::vector<std::string> systemPreferredLanguages(const Environment& env) {
    std::string_view messages;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        messages = variable(env, name);
        if (!messages.empty()) break;
    }
    // gettext ignores LANGUAGE in the C locale: programs run that way expect
    // untranslated output whatever else the environment says.
    if (messages.empty() || messages == "C" || messages == "POSIX") return {};

    std::vector<std::string> out;
    std::string_view list = variable(env, "LANGUAGE");
    if (list.empty()) {
        if (auto language = languageOf(messages)) out.push_back(*language);
        return out;
    }
    while (!list.empty()) {
        std::size_t colon = list.find(':');
        // "fr:C:de_DE" gives "fr" and "de_DE": an empty, C or POSIX entry is skipped and does not
        // end the list.
        if (auto language = languageOf(list.substr(0, colon))) out.push_back(*language);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return out;
}

}  // namespace quorvel
