/*
 * Checks how a text is translated, how the language is chosen and how placeholders are filled.
 * LocFixture writes small translation files, and make builds a Loc over them, the fixture's own
 * defaults store and its system list; tests then switch with apply and look texts up with text or
 * L. The German source text is itself the key, so a failed lookup shows up as German output. The
 * language-list and formatting functions are tested directly, without files.
 */
#include "settings/Loc.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <map>
#include <thread>

#include "settings/Defaults.h"
#include "support/TempDir.h"

using namespace quorvel;
using quorvel::testing::TempDir;
using nlohmann::json;

namespace {

// A resources folder with the given translation files and a defaults store
// of its own; the system's preferred languages are whatever the test says.
class LocFixture : public ::testing::Test {
protected:
    // Takes raw bytes, so it can also write broken JSON. Writing the same code again replaces the
    // file.
    void write(const std::string& code, const std::string& content) {
        std::filesystem::create_directories(dir / "Localization");
        std::ofstream(dir / ("Localization/" + code + ".json"), std::ios::binary) << content;
    }
    // For well-formed content only: dump throws on invalid UTF-8, so damaged files go through the
    // string overload.
    void write(const std::string& code, const json& object) { write(code, object.dump()); }

    // The callback reads the fixture's list anew at each call, so a test can change system after
    // the Loc exists. It holds a pointer to the fixture, so the Loc must not be used after the
    // fixture is gone.
    std::unique_ptr<Loc> make() {
        return std::make_unique<Loc>(defaults, dir.path(), [this] { return system; });
    }

    // Must stay above defaults: members are initialised in the order of declaration, and the
    // store's path is built from dir.
    TempDir dir;
    std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(dir / "defaults.json");
    std::vector<std::string> system{"de-DE"};
};

}  // namespace

TEST_F(LocFixture, germanReturnsEveryTextUnchangedEvenWithFiles) {
    // This entry would turn "Bereit" into "Fertig" if a German file were consulted, whether German
    // came from the system's list or from apply.
    write("de", json{{"Bereit", "Fertig"}});
    write("en", json{{"Bereit", "Ready"}});
    auto loc = make();
    EXPECT_EQ(loc->current(), AppLanguage::de);
    EXPECT_EQ(loc->text("Bereit"), "Bereit");
    loc->apply(AppLanguage::de);
    EXPECT_EQ(loc->text("Bereit"), "Bereit");
}

TEST_F(LocFixture, lookupFallsBackToEnglishThenToTheGermanSource) {
    write("en", json{{"Bereit", "Ready"}, {"Getrennt", "Disconnected"}, {"nur englisch", "English only"}});
    write("fr", json{{"Bereit", "Prêt"}, {"Getrennt", "Déconnecté"}, {"nur französisch", "seulement"}});
    auto loc = make();

    struct Case {
        AppLanguage language;
        const char* key;
        const char* expected;
    };
    // Traced for French: "nur englisch" is not in fr.json, so en.json supplies "English only";
    // "nirgends" is in neither, so the key itself comes back.
    for (const Case& c : {
             Case{AppLanguage::fr, "Bereit", "Prêt"},
             Case{AppLanguage::fr, "nur englisch", "English only"},
             Case{AppLanguage::fr, "nirgends", "nirgends"},
             Case{AppLanguage::en, "Getrennt", "Disconnected"},
             // English has no fallback of its own: a French-only text stays German.
             Case{AppLanguage::en, "nur französisch", "nur französisch"},
             // A language without a file falls back to English.
             Case{AppLanguage::nl, "Bereit", "Ready"},
             Case{AppLanguage::nl, "nirgends", "nirgends"},
         }) {
        loc->apply(c.language);
        EXPECT_EQ(loc->text(c.key), c.expected) << rawValue(c.language) << " " << c.key;
    }
}

TEST_F(LocFixture, aDamagedFileIsDiscardedWhole) {
    write("en", json{{"Bereit", "Ready"}, {"Getrennt", "Disconnected"}});
    // In the first two variants the entry for "Bereit" is fine and only "Getrennt" has a wrong
    // type. "Ready" instead of "Pronto" shows that the good entry is dropped too and English takes
    // over.
    for (const std::string& italian : {
             std::string(R"({"Bereit": "Pronto", "Getrennt": 5})"),
             std::string(R"({"Bereit": "Pronto", "Getrennt": null})"),
             std::string(R"(["Bereit", "Pronto"])"),
             std::string(R"({"Bereit": "Pronto")"),
             std::string("{\"Bereit\": \"Pro\xff\"}"),
             std::string(""),
         }) {
        write("it", italian);
        auto loc = make();
        loc->apply(AppLanguage::it);
        EXPECT_EQ(loc->text("Bereit"), "Ready") << italian;
        EXPECT_EQ(loc->text("Getrennt"), "Disconnected") << italian;
    }
}

TEST_F(LocFixture, textsThatDifferOnlyInCompositionAreTheSameKey) {
    // The literal is split because a hex escape takes every hex digit that follows; unsplit, the
    // "ff" of "ffnen" would become part of it.
    const std::string precomposed = "Fenster \xC3\xB6" "ffnen";  // ö as U+00F6
    const std::string decomposed = "Fenster o\xCC\x88" "ffnen";  // o + U+0308
    // One key is stored decomposed and the other precomposed, so neither normalising only the
    // file's keys nor only the text asked for would satisfy the lookups below.
    write("en", json{{decomposed, "Open Window"}, {"Empf\xC3\xA4nger", "Receiver"}});
    auto loc = make();
    loc->apply(AppLanguage::en);
    EXPECT_EQ(loc->text(precomposed), "Open Window");
    EXPECT_EQ(loc->text(decomposed), "Open Window");
    EXPECT_EQ(loc->text("Empfa\xCC\x88nger"), "Receiver");
    // Without a translation the text comes back exactly as given.
    EXPECT_EQ(loc->text("Gr\xC3\xBC\xC3\x9F" "e"), "Gr\xC3\xBC\xC3\x9F" "e");
    // Normalising serves the comparison only: the decomposed text is not handed back in its
    // precomposed form.
    EXPECT_EQ(loc->text("Gru\xCC\x88\xC3\x9F" "e"), "Gru\xCC\x88\xC3\x9F" "e");
    // The byte FF never occurs in UTF-8, and such a text must still come back rather than make the
    // lookup fail.
    EXPECT_EQ(loc->text("kaputt \xFF"), "kaputt \xFF");
}

TEST(AppLanguageTest, firstSupportedPreferredLanguageDecides) {
    struct Case {
        std::vector<std::string> preferred;
        AppLanguage expected;
    };
    // Entries without a supported language are passed over, so the first list skips two and yields
    // sv; if nothing matches, the result is English. Case and the separator do not matter
    // ("FR_ca"), but "j" does not count as a short form of "ja", and "system" is no language here
    // although AppLanguage has such a value.
    for (const Case& c : {
             Case{{"zh-Hans", "pt-BR", "sv-SE"}, AppLanguage::sv},
             Case{{"zh-Hans"}, AppLanguage::en},
             Case{{}, AppLanguage::en},
             Case{{"de-DE", "fr"}, AppLanguage::de},
             Case{{"FR_ca"}, AppLanguage::fr},
             Case{{"j", "ja"}, AppLanguage::ja},
             Case{{"system", "sy", "ru"}, AppLanguage::ru},
         }) {
        EXPECT_EQ(fromSystem(c.preferred), c.expected) << ::testing::PrintToString(c.preferred);
    }
}

TEST(AppLanguageTest, systemLanguagesAreReadTheWayGettextReadsThem) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::vector<std::string> expected;
    };
    // The first non-empty value of LC_ALL, LC_MESSAGES and LANG is the locale, stripped of its
    // encoding and modifier. A non-empty LANGUAGE replaces it with a list whose empty parts are
    // dropped, but only if a locale is set and is not plain C or POSIX. C.UTF-8 differs: alone it
    // gives no language, yet it lets LANGUAGE through.
    for (const Case& c : {
             Case{{{"LANG", "de_DE.UTF-8"}}, {"de_DE"}},
             Case{{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "sv_SE"}, {"LANG", "de_DE"}}, {"fr_FR"}},
             Case{{{"LC_ALL", ""}, {"LC_MESSAGES", "sv_SE"}, {"LANG", "de_DE"}}, {"sv_SE"}},
             Case{{{"LANG", "it_IT@euro"}}, {"it_IT"}},
             Case{{{"LANGUAGE", "ja:en_GB.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"ja", "en_GB"}},
             Case{{{"LANGUAGE", "::fr::"}, {"LANG", "de_DE"}}, {"fr"}},
             Case{{{"LANGUAGE", ""}, {"LANG", "nl_NL"}}, {"nl_NL"}},
             // The C locale asks for untranslated output whatever LANGUAGE says.
             Case{{{"LANGUAGE", "ja"}, {"LANG", "C"}}, {}},
             Case{{{"LANGUAGE", "ja"}, {"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, {}},
             Case{{{"LANGUAGE", "ja"}}, {}},
             Case{{}, {}},
             Case{{{"LANG", "C.UTF-8"}}, {}},
             Case{{{"LANGUAGE", "pt_BR:ro"}, {"LANG", "C.UTF-8"}}, {"pt_BR", "ro"}},
         }) {
        // Returns null for an unset name, as getenv does, so that unset and empty stay distinct
        // cases. The pointer belongs to the case's own map and is valid while c is.
        auto env = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(systemPreferredLanguages(env), c.expected) << ::testing::PrintToString(c.env);
    }
}

TEST_F(LocFixture, storedPreferenceWinsOverTheSystemsList) {
    write("en", json{{"Bereit", "Ready"}});
    write("sv", json{{"Bereit", "Redo"}});
    system = {"sv-SE"};
    auto loc = make();
    EXPECT_EQ(loc->current(), AppLanguage::sv);
    EXPECT_EQ(loc->text("Bereit"), "Redo");
    // Following the system's list must not store it; otherwise a later change of the system's
    // languages would go unnoticed.
    EXPECT_FALSE(defaults->object("AppleLanguages"));

    // A preference stored by someone else (not by apply) is honoured when
    // deciding, but apply(system) forgets it first.
    defaults->setStringArray("AppleLanguages", {"pt-BR", "ja-JP"});
    EXPECT_EQ(loc->preferredLanguages(), (std::vector<std::string>{"pt-BR", "ja-JP"}));
    // The order matters here: if the stored list were still present when the language is decided,
    // pt-BR would be skipped and ja-JP would give Japanese instead of Swedish.
    loc->apply(AppLanguage::system);
    EXPECT_EQ(loc->current(), AppLanguage::sv);
    EXPECT_FALSE(defaults->object("AppleLanguages"));

    // The existing Loc asks for the list again on the next apply; with nothing stored and nothing
    // preferred, it ends at English.
    system = {};
    loc->apply(AppLanguage::system);
    EXPECT_EQ(loc->current(), AppLanguage::en);
    EXPECT_EQ(loc->text("Bereit"), "Ready");
}

TEST_F(LocFixture, storedLanguageIsAppliedAtStartAndSystemForgetsIt) {
    write("en", json{{"Bereit", "Ready"}, {"Getrennt", "Disconnected"}});
    write("ja", json{{"Bereit", "準備完了"}});
    // Has to be stored before make, because the language is applied while the Loc is being built.
    defaults->setString("appLanguage", "ja");
    auto loc = make();
    EXPECT_EQ(loc->current(), AppLanguage::ja);
    EXPECT_EQ(loc->text("Bereit"), "準備完了");
    EXPECT_EQ(loc->text("Getrennt"), "Disconnected");
    // Applying a concrete language also records it as the preferred list, which is what
    // apply(system) has to clear below.
    EXPECT_EQ(defaults->stringArrayForKey("AppleLanguages"), (std::vector<std::string>{"ja"}));

    loc->apply(AppLanguage::system);  // the system prefers German
    EXPECT_FALSE(defaults->object("AppleLanguages"));
    EXPECT_EQ(loc->current(), AppLanguage::de);
    EXPECT_EQ(loc->text("Bereit"), "Bereit");

    // A stored value that names no language means: follow the system.
    defaults->setString("appLanguage", "JA");
    EXPECT_EQ(make()->current(), AppLanguage::de);
}

TEST(LocFormatTest, conversionsAreFilledInOrderWithoutALocale) {
    // A German number locale must not turn 1234.5 into "1.234,5".
    const char* before = std::setlocale(LC_ALL, nullptr);
    // Copied because the next setlocale call may overwrite the string that before points to.
    std::string saved = before ? before : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");

    auto format = [](std::string_view f, std::initializer_list<LocArgument> args) {
        return formatText(f, std::span<const LocArgument>(args.begin(), args.size()));
    };
    struct Case {
        std::string result;
        const char* expected;
    };
    // Halves round to the even neighbour, so 0.5 gives 0 while 1.5 and 2.5 both give 2, and -0.4
    // keeps its sign. Surplus arguments are ignored and missing ones leave nothing. A text given
    // to %.0f prints nothing but is used up, so the following %@ gets "Text". Anything other than
    // %@, %.0f and %% stays as written and takes no argument.
    for (const Case& c : {
             Case{format("Verbinde mit %@ …", {"Büro-iMac"}), "Verbinde mit Büro-iMac …"},
             Case{format(" · %.0f fps", {59.6}), " · 60 fps"},
             Case{format("%.0f|%.0f|%.0f|%.0f", {0.5, 1.5, 2.5, -0.4}), "0|2|2|-0"},
             Case{format("%.0f", {1234.5}), "1234"},
             Case{format("%@ und %@", {"A", "B", "C"}), "A und B"},
             Case{format("%@ und %@", {"A"}), "A und "},
             Case{format("%@/%.0f", {}), "/"},
             Case{format("%@", {2.5}), "2.5"},
             Case{format("%.0f%@", {"kein", "Text"}), "Text"},
             Case{format("100%% von %@", {"x"}), "100% von x"},
             Case{format("Ausgewogen (75 %, Retina) %@", {"x"}), "Ausgewogen (75 %, Retina) x"},
             Case{format("%d %s %", {"x"}), "%d %s %"},
         }) {
        EXPECT_EQ(c.result, c.expected);
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(LocFormatTest, conversionsAreListedInOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(conversions("Zum %@ wechseln · %.0f fps"), (V{"%@", "%.0f"}));
    EXPECT_EQ(conversions("Ausgewogen (75 %, Retina) 100%%"), V{});
    // More forms are listed here than formatText fills in. The translation file tests compare
    // these lists for key and translation, so an altered or reordered conversion shows up there. A
    // lone % and %% are not listed.
    EXPECT_EQ(conversions("%1$@ %s %5.2f %ld %"), (V{"%1$@", "%s", "%5.2f", "%ld"}));
}

TEST_F(LocFixture, sharedInstanceTranslatesAndFormats) {
    write("en", json{{"Verbinde mit %@ …", "Connecting to %@ …"}, {"Bereit", "Ready"}});
    write("fr", json{{"Bereit", "Prêt"}});
    defaults->setString("appLanguage", "fr");
    // L works on this process-wide instance, so it has to be installed before the first L below.
    Loc::useShared(std::shared_ptr<Loc>(make()));

    EXPECT_EQ(L("Bereit"), "Prêt");
    // fr.json lacks this text, so the English format is looked up first and then filled in.
    EXPECT_EQ(L("Verbinde mit %@ …", std::string("Studio")), "Connecting to Studio …");
    EXPECT_EQ(L("Verbinde mit %@ …", std::string_view("Studio")), "Connecting to Studio …");
    Loc::shared()->apply(AppLanguage::de);
    const char* name = "Studio";
    EXPECT_EQ(L("Verbinde mit %@ …", name), "Verbinde mit Studio …");
    // A null pointer counts as an empty text, leaving both surrounding spaces in place.
    EXPECT_EQ(L("Verbinde mit %@ …", static_cast<const char*>(nullptr)), "Verbinde mit  …");
    EXPECT_EQ(L("Zum %@ wechseln · %.0f fps", "iMac", 59.6f), "Zum iMac wechseln · 60 fps");
    EXPECT_EQ(L("%.0f Bilder", 30), "30 Bilder");
    // Cleared because the Loc's callback points into this fixture, which ends with the test.
    Loc::useShared(nullptr);
}

TEST_F(LocFixture, lookupsDuringASwitchSeeOneLanguageOrTheOther) {
    // "Getrennt" is only in the English file, which French reaches through
    // its fallback and English directly. A lookup that saw French's table
    // with English's (empty) fallback would give the German text.
    write("en", json{{"Bereit", "Ready"}, {"Getrennt", "Disconnected"}});
    write("fr", json{{"Bereit", "Prêt"}});
    auto loc = make();
    // Must come before the readers start: a new Loc is German here, and "Getrennt" returned
    // unchanged would be counted as wrong.
    loc->apply(AppLanguage::fr);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                if (loc->text("Getrennt") != "Disconnected") ++wrong;
                std::string b = loc->text("Bereit");
                // The two lookups may fall on either side of a switch, so each is judged by itself
                // and not against the other.
                if (b != "Ready" && b != "Prêt") ++wrong;
            }
        });
    }
    for (int i = 0; i < 300; ++i) loc->apply(i % 2 ? AppLanguage::en : AppLanguage::fr);
    // The readers loop until they see this, and joining them before the check makes the count
    // final.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong, 0);
}
