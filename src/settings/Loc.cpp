/*
 * Looks up translations of German source texts and fills in their placeholders. The constructor
 * passes the stored language to apply(), which settles the effective language, loads its table and
 * an English fallback from JSON, and swaps both in under the lock. Lookups in text() take the same
 * lock, and both sides bring keys to NFC first so that they meet. formatText() then inserts the
 * arguments, while conversions() only lists the placeholders a text contains.
 */
#include "settings/Loc.h"

#include <utf8proc.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/Bundle.h"
#include "base/Files.h"
#include "base/JsonText.h"
#include "base/SharedInstance.h"
#include "settings/Defaults.h"

namespace quorvel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

SharedInstance<Loc> gShared;

constexpr const char* appLanguageKey = "appLanguage";
constexpr const char* appleLanguagesKey = "AppleLanguages";

bool isAscii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The composed (NFC) form, so that a text typed with a precomposed "ü" and
// one with "u" + combining diaeresis find the same entry. Text that is not
// valid UTF-8 stays as it is.
std::string composed(std::string_view s) {
    // ASCII is already in NFC, so the common case skips utf8proc.
    if (isAscii(s)) return std::string(s);
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                      static_cast<utf8proc_ssize_t>(s.size()), &out,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative count is an error code and comes without a buffer; otherwise the buffer was
    // allocated with malloc and is freed below.
    if (n < 0) return std::string(s);
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    std::free(out);
    return result;
}

std::optional<fs::path> localizationFile(const std::optional<fs::path>& resources, AppLanguage language) {
    fs::path name = fs::path("Localization") / (std::string(rawValue(language)) + ".json");
    if (!resources) return Bundle::resource(name);
    return *resources / name;
}

// std::to_chars ignores the locale, so the decimal sign is a point. 2.7 gives "3" as a whole
// number and "2.7" otherwise, and 3.0 gives "3" either way.
void appendNumber(std::string& out, double value, bool wholeNumber) {
    char buffer[400];  // the longest double written in fixed notation fits
    auto result = wholeNumber ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0)
                              : std::to_chars(buffer, buffer + sizeof buffer, value);
    if (result.ec == std::errc()) out.append(buffer, result.ptr);
}

// Length of the printf conversion that starts at format[at] (a '%'), or 0
// when none starts there: %[n$][flags][width][.precision][length]type.
std::size_t conversionLength(std::string_view format, std::size_t at) {
    auto digits = [&](std::size_t i) {
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
        return i;
    };
    std::size_t i = at + 1;
    // Digits count as an argument position only with a '$' after them; otherwise i stays put and
    // they are read again as flags and width, as in "%5d". The flags below leave out printf's
    // space, so that "50 % der" does not pass for the conversion "% d".
    if (std::size_t end = digits(i); end > i && end < format.size() && format[end] == '$') i = end + 1;
    while (i < format.size() && std::string_view("-+#0").find(format[i]) != std::string_view::npos) ++i;
    i = digits(i);
    if (i < format.size() && format[i] == '.') i = digits(i + 1);
    // Two-letter lengths come first: with "h" ahead of "hh", the second h of "%hhd" would be taken
    // for the type and the result would be 0 instead of 4.
    for (std::string_view length : {"hh", "ll", "h", "l", "q", "L", "z", "j", "t"}) {
        if (format.substr(i, length.size()) == length) {
            i += length.size();
            break;
        }
    }
    if (i < format.size() && std::string_view("@diouxXfFeEgGaAcsSp").find(format[i]) != std::string_view::npos) {
        return i + 1 - at;
    }
    return 0;
}

}  // namespace

Loc::Loc(std::shared_ptr<Defaults> defaults, std::optional<fs::path> resources, SystemLanguages systemLanguages)
    : defaults_(defaults ? std::move(defaults) : Defaults::standard()),
      resources_(std::move(resources)),
      systemLanguages_(systemLanguages ? std::move(systemLanguages)
                                       : SystemLanguages([] { return systemPreferredLanguages(); })) {
    auto stored = defaults_->stringForKey(appLanguageKey);
    // apply() may call systemLanguages_, so it runs in the body, after the members are set. It
    // does not write "appLanguage" itself.
    apply(fromRawValue<AppLanguage>(stored.value_or("system")).value_or(AppLanguage::system));
}

std::shared_ptr<Loc> Loc::shared() {
    return gShared.get([] { return std::make_shared<Loc>(Defaults::standard()); });
}

void Loc::useShared(std::shared_ptr<Loc> loc) { gShared.use(std::move(loc)); }

std::vector<std::string> Loc::preferredLanguages() const {
    // A stored empty list counts as present and keeps the system from being asked.
    if (auto stored = defaults_->stringArrayForKey(appleLanguagesKey)) return *stored;
    return systemLanguages_();
}

void Loc::apply(AppLanguage language) {
    AppLanguage effective = language;
    if (language == AppLanguage::system) {
        // Must come before preferredLanguages(), which would otherwise return the list an earlier
        // apply() stored instead of the system's.
        defaults_->remove(appleLanguagesKey);
        effective = fromSystem(preferredLanguages());
    } else {
        defaults_->setStringArray(appleLanguagesKey, {std::string(rawValue(language))});
    }
    // German needs no table because the keys are the German texts, and English needs no fallback
    // because it would be the same table again.
    Table table = effective == AppLanguage::de ? Table() : load(effective);
    Table fallback =
        effective == AppLanguage::de || effective == AppLanguage::en ? Table() : load(AppLanguage::en);

    // Declared after the two tables and so destroyed before them, which is what lets the old
    // contents be freed outside the lock. Changing all three members under it keeps a lookup from
    // mixing two languages.
    std::lock_guard guard(lock_);
    current_ = effective;
    table_.swap(table);
    fallback_.swap(fallback);
}  // the replaced tables are freed here, after the lock is released

// A failure of any kind gives an empty table, so text() moves on to the fallback or the key.
Loc::Table Loc::load(AppLanguage language) const {
    auto file = localizationFile(resources_, language);
    if (!file) return {};
    auto read = Files::readSmall(*file, Defaults::maxFileSize);
    if (read.state != Files::SmallFile::State::read) return {};
    auto parsed = JsonText::parse(read.bytes);
    if (!parsed || !parsed->is_object()) return {};
    Table table;
    for (auto& [key, value] : parsed->items()) {
        // One value that is not a string makes the whole file suspect.
        if (!value.is_string()) return {};
        table[composed(key)] = value.get<std::string>();
    }
    return table;
}

std::string Loc::text(std::string_view key) const {
    // Composed before locking to keep the lock short. Without a match the caller gets its own key
    // back, not this composed form.
    std::string lookup = composed(key);
    std::lock_guard guard(lock_);
    if (current_ == AppLanguage::de) return std::string(key);
    if (auto it = table_.find(lookup); it != table_.end()) return it->second;
    if (auto it = fallback_.find(lookup); it != fallback_.end()) return it->second;
    return std::string(key);
}

AppLanguage Loc::current() const {
    std::lock_guard guard(lock_);
    return current_;
}

// Arguments are used strictly from left to right, and "%1$@" is copied as plain text, so a
// translation has to keep their order. Inserted text is not scanned again: a '%' inside an
// argument stays as it is.
std::string formatText(std::string_view format, std::span<const LocArgument> arguments) {
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0;
    auto argument = [&]() -> const LocArgument* {
        return next < arguments.size() ? &arguments[next++] : nullptr;
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            // "%%" is tested before the placeholders and skipped as a pair, so "%%@" gives "%@"
            // and uses up no argument.
            out += format[i];
        } else if (format.substr(i, 2) == "%%") {
            out += '%';
            i += 1;
        } else if (format.substr(i, 2) == "%@") {
            if (const LocArgument* a = argument()) {
                if (auto s = std::get_if<std::string_view>(a)) out += *s;
                else appendNumber(out, std::get<double>(*a), false);
            }
            i += 1;
        } else if (format.substr(i, 4) == "%.0f") {
            // A string here is still used up, so the next placeholder gets the argument after it.
            if (const LocArgument* a = argument()) {
                if (auto d = std::get_if<double>(a)) appendNumber(out, *d, true);
            }
            i += 3;
        } else {
            out += '%';
        }
    }
    return out;
}

std::vector<std::string> conversions(std::string_view format) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (format.substr(i, 2) == "%%") {
            i += 1;
        } else if (std::size_t n = conversionLength(format, i)) {
            out.emplace_back(format.substr(i, n));
            // The loop adds the last step: "%.0f" has n = 4, so i moves by 3 here and by 1 there.
            i += n - 1;
        }
    }
    return out;
}

// The returned shared_ptr keeps the instance alive during the lookup, even if useShared() replaces
// it meanwhile.
std::string L(std::string_view text) { return Loc::shared()->text(text); }

}  // namespace quorvel
