// The shipped translation files against the program's sources: every text
// the sources hand to L has an English entry, every language has the same
// texts as English, and no translation changes a text's conversions.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "settings/Loc.h"

using namespace quorvel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path sourceDir = QUORVEL_SOURCE_DIR;
const fs::path localizationDir = QUORVEL_LOCALIZATION_DIR;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads the C++ string literal starting at text[i] (the opening quote) and
// returns its value; i ends after the closing quote.
std::string readLiteral(const std::string& text, std::size_t& i) {
    std::string value;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            value += text[i];
            continue;
        }
        char e = text[++i];
        switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'x': {
                int byte = 0;
                while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                    char h = text[++i];
                    byte = byte * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                value += static_cast<char>(byte);
                break;
            }
            default: value += e;  // \" \\ \'
        }
    }
    ++i;
    return value;
}

// Every string literal written directly after `L(` in the sources, with
// adjacent literals joined as the compiler joins them. Texts passed through
// a variable are not found; those must be listed by hand in en.json.
std::map<std::string, std::string> textsPassedToL() {
    std::map<std::string, std::string> found;  // text → where
    for (const auto& entry : fs::recursive_directory_iterator(sourceDir)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
        const std::string text = readAll(entry.path());
        for (std::size_t at = text.find("L("); at != std::string::npos; at = text.find("L(", at + 2)) {
            if (at > 0 && isIdentifierChar(text[at - 1])) continue;
            std::size_t i = at + 2;
            auto skipSpace = [&] {
                while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            };
            skipSpace();
            if (i >= text.size() || text[i] != '"') continue;
            std::string literal;
            while (i < text.size() && text[i] == '"') {
                literal += readLiteral(text, i);
                skipSpace();
            }
            found.emplace(literal, fs::relative(entry.path(), sourceDir).string());
        }
    }
    return found;
}

json readTranslations(const std::string& code) {
    std::ifstream in(localizationDir / (code + ".json"), std::ios::binary);
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

std::vector<std::string> languageCodes() {
    std::vector<std::string> codes;
    for (AppLanguage language : allCases<AppLanguage>()) {
        if (language != AppLanguage::system && language != AppLanguage::de) {
            codes.emplace_back(rawValue(language));
        }
    }
    return codes;
}

}  // namespace

TEST(TranslationFilesTest, everyTextPassedToLHasAnEnglishEntry) {
    const json en = readTranslations("en");
    ASSERT_TRUE(en.is_object());
    const auto texts = textsPassedToL();
    // The scan itself works: it finds the settings' own titles.
    ASSERT_TRUE(texts.count("Ausgewogen (75 %, Retina)")) << "no L(\"…\") found under " << sourceDir;
    for (const auto& [text, where] : texts) {
        EXPECT_TRUE(en.contains(text)) << "no English entry for \"" << text << "\" (" << where << ")";
    }
}

TEST(TranslationFilesTest, everyLanguageShipsTheTextsOfEnglish) {
    const json en = readTranslations("en");
    ASSERT_TRUE(en.is_object());
    std::set<std::string> keys;
    for (const auto& [key, value] : en.items()) keys.insert(key);

    for (const std::string& code : languageCodes()) {
        const json file = readTranslations(code);
        ASSERT_TRUE(file.is_object()) << code << ".json is missing or not a JSON object";
        std::set<std::string> own;
        for (const auto& [key, value] : file.items()) {
            own.insert(key);
            EXPECT_TRUE(value.is_string()) << code << ": \"" << key << "\" is not a string";
            EXPECT_TRUE(keys.count(key)) << code << ": \"" << key << "\" is not in en.json";
        }
        for (const std::string& key : keys) {
            EXPECT_TRUE(own.count(key)) << code << ": no entry for \"" << key << "\"";
        }
    }
}

TEST(TranslationFilesTest, translationsKeepTheConversionsOfTheirSource) {
    for (const std::string& code : languageCodes()) {
        const json file = readTranslations(code);
        if (!file.is_object()) continue;  // reported by the test above
        for (const auto& [key, value] : file.items()) {
            if (!value.is_string()) continue;
            EXPECT_EQ(conversions(value.get<std::string>()), conversions(key))
                << code << ": \"" << key << "\" → \"" << value.get<std::string>() << "\"";
        }
    }
}
