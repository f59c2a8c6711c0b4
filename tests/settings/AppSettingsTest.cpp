/*
 * Checks how user settings load from a JSON-backed store, get written back and reach observers.
 * The fixture's tests share one temporary file: they seed it through a separate store object,
 * build a settings object over it, then compare both the getters and the raw file with expected
 * JSON. Building a second settings object on the same file stands for a restart. The remaining
 * tests need no fixture: they cover the arithmetic of stream sizes, the enumerations' raw values,
 * and the process-wide shared settings and translations, which have to be reset before and after
 * use.
 */
#include "settings/AppSettings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "settings/Defaults.h"
#include "settings/Loc.h"
#include "support/TempDir.h"

using namespace quorvel;
using quorvel::testing::TempDir;
using nlohmann::json;

namespace {

// Every setting in its stored form, keyed like the defaults store.
json snapshot(const AppSettings& s) {
    // The keys match those in the file, so one expected object can be compared with both the
    // getters and the stored JSON. A new setting has to be added here, to `freshSettings` and to
    // the changed values below, or it goes untested.
    return {
        {"resolution", rawValue(s.resolution())},
        {"colorMode", rawValue(s.colorMode())},
        {"lowLatency", s.lowLatency()},
        {"allowRemoteStart", s.allowRemoteStart()},
        {"visibleAsDisplay", s.visibleAsDisplay()},
        {"syncDisplaySleep", s.syncDisplaySleep()},
        {"autoReconnect", s.autoReconnect()},
        {"lastPeerID", s.lastPeerID()},
        {"lastPeerName", s.lastPeerName()},
        {"lastPeerIDs", s.lastPeerIDs()},
        {"arrangement", rawValue(s.arrangement())},
        {"audioRoute", rawValue(s.audioRoute())},
        {"useRemoteCamera", s.useRemoteCamera()},
        {"lendCamera", s.lendCamera()},
        {"resumeAfterSleep", s.resumeAfterSleep()},
        {"resumePeerID", s.resumePeerID()},
        {"edgeSwitch", s.edgeSwitch()},
        {"edgeSide", rawValue(s.edgeSide())},
        {"showMenuBarIcon", s.showMenuBarIcon()},
        {"appLanguage", rawValue(s.language())},
        {"keyboardType", rawValue(s.keyboardType())},
    };
}

// The JSON library reads a braced list as an object when each element is a pair starting with a
// string, and otherwise as an array. An empty list therefore has to be spelled `json::array()`;
// plain braces would give null.
const json freshSettings = {
    {"resolution", "auto"},      {"colorMode", "standard"},    {"lowLatency", false},
    {"allowRemoteStart", true},  {"visibleAsDisplay", true},   {"syncDisplaySleep", false},
    {"autoReconnect", false},    {"lastPeerID", ""},           {"lastPeerName", ""},
    {"lastPeerIDs", json::array()}, {"arrangement", "mirror"}, {"audioRoute", "remote"},
    {"useRemoteCamera", false},  {"lendCamera", false},        {"resumeAfterSleep", true},
    {"resumePeerID", ""},        {"edgeSwitch", true},         {"edgeSide", "left"},
    {"showMenuBarIcon", true},   {"appLanguage", "system"},   {"keyboardType", "auto"},
};

// Reads the file itself, past the store's own lookups and registered defaults. A missing file
// counts as an empty object, and text that doesn't parse gives a discarded value instead of an
// exception.
json storedFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    return in ? json::parse(in, nullptr, false) : json::object();
}

class AppSettingsFixture : public ::testing::Test {
protected:
    std::shared_ptr<Defaults> defaults() { return std::make_shared<Defaults>(file); }
    // Each call opens the file through a new store object, so a second call sees what was written
    // to disk and not the first object's memory. The callback notes the languages applied, in
    // order.
    std::unique_ptr<AppSettings> make() {
        return std::make_unique<AppSettings>(defaults(), [this](AppLanguage l) { applied.push_back(l); });
    }
    // Writes values as they are, with no check of type or spelling, so that tests can plant ones
    // the settings must reject. The store object is gone before a settings object is made.
    void store(const json& values) {
        Defaults d(file);
        for (auto& [k, v] : values.items()) d.setObject(k, v);
    }

    // Declared before `file`, whose initialiser uses it: members are initialised in the order of
    // declaration.
    TempDir dir;
    std::filesystem::path file = dir / "defaults.json";
    std::vector<AppLanguage> applied;
};

}  // namespace

TEST_F(AppSettingsFixture, freshDefaultsAndNothingWrittenBack) {
    auto settings = make();
    EXPECT_EQ(snapshot(*settings), freshSettings);
    EXPECT_FALSE(std::filesystem::exists(file));  // registered defaults are not stored
}

TEST_F(AppSettingsFixture, everySettingIsStoredAtOnceAndSurvivesARestart) {
    // Each value differs from its fresh one, so a setter that stores nothing, or a value that
    // fails to load, shows up as a mismatch. The peer list is not empty and so is kept as it is,
    // although a single peer is stored too.
    const json changed = {
        {"resolution", "minimal"},   {"colorMode", "smooth"},     {"lowLatency", true},
        {"allowRemoteStart", false}, {"visibleAsDisplay", false}, {"syncDisplaySleep", true},
        {"autoReconnect", true},     {"lastPeerID", "P1"},        {"lastPeerName", "Studio"},
        {"lastPeerIDs", {"P1", "P2"}}, {"arrangement", "main"},   {"audioRoute", "both"},
        {"useRemoteCamera", true},   {"lendCamera", true},        {"resumeAfterSleep", false},
        {"resumePeerID", "P2"},      {"edgeSwitch", false},       {"edgeSide", "right"},
        {"showMenuBarIcon", false},  {"appLanguage", "ja"},       {"keyboardType", "iso"},
    };
    {
        // The inner scope ends this object's life before the reload below. The file is compared
        // while the object still exists, which shows that the setters write and not the
        // destructor.
        auto s = make();
        s->setResolution(ResolutionOption::minimal);
        s->setColorMode(ColorMode::smooth);
        s->setLowLatency(true);
        s->setAllowRemoteStart(false);
        s->setVisibleAsDisplay(false);
        s->setSyncDisplaySleep(true);
        s->setAutoReconnect(true);
        s->setLastPeerID("P1");
        s->setLastPeerName("Studio");
        s->setLastPeerIDs({"P1", "P2"});
        s->setArrangement(Arrangement::main);
        s->setAudioRoute(AudioRoute::both);
        s->setUseRemoteCamera(true);
        s->setLendCamera(true);
        s->setResumeAfterSleep(false);
        s->setResumePeerID("P2");
        s->setEdgeSwitch(false);
        s->setEdgeSide(EdgeSide::right);
        s->setShowMenuBarIcon(false);
        s->setLanguage(AppLanguage::ja);
        s->setKeyboardType(KeyboardType::iso);
        EXPECT_EQ(snapshot(*s), changed);
        // Booleans as booleans, enumerations as their raw value, the list as strings.
        EXPECT_EQ(storedFile(file), changed);
    }
    EXPECT_EQ(snapshot(*make()), changed);
}

// A value loads only if its type and exact spelling fit; otherwise that setting alone falls back
// to its default. "saver" loads, while "Saver" and the number 2 both give "auto". A list with one
// element that is no string is dropped whole: ["a", 1] loads as an empty list, not as ["a"].
TEST_F(AppSettingsFixture, storedValuesLoadByTheirRules) {
    struct Case {
        json stored;
        json expected;  // the settings that differ from the fresh ones
    };
    for (const Case& c : {
             Case{{{"resolution", "saver"}}, {{"resolution", "saver"}}},
             Case{{{"resolution", "Saver"}}, json::object()},
             Case{{{"resolution", "AUTO"}}, json::object()},
             Case{{{"resolution", 2}}, json::object()},
             Case{{{"colorMode", "full"}}, {{"colorMode", "full"}}},
             Case{{{"colorMode", "10bit"}}, json::object()},
             Case{{{"arrangement", "extended"}}, {{"arrangement", "extended"}}},
             Case{{{"arrangement", "side by side"}}, json::object()},
             Case{{{"audioRoute", "mac"}}, {{"audioRoute", "mac"}}},
             Case{{{"audioRoute", "Both"}}, json::object()},
             Case{{{"edgeSide", "right"}}, {{"edgeSide", "right"}}},
             Case{{{"edgeSide", "Right"}}, json::object()},
             Case{{{"appLanguage", "sv"}}, {{"appLanguage", "sv"}}},
             Case{{{"appLanguage", "sv-SE"}}, json::object()},
             Case{{{"keyboardType", "jis"}}, {{"keyboardType", "jis"}}},
             Case{{{"keyboardType", "ISO"}}, json::object()},
             Case{{{"edgeSwitch", false}, {"lowLatency", true}}, {{"edgeSwitch", false}, {"lowLatency", true}}},
             Case{{{"lastPeerIDs", {"a", 1}}, {"lastPeerName", 7}}, json::object()},
             Case{{{"lastPeerName", "Büro"}, {"lastPeerIDs", {"a"}}}, {{"lastPeerName", "Büro"}, {"lastPeerIDs", {"a"}}}},
         }) {
        // Storing adds keys to what the file already holds, so without this the previous case's
        // values would leak into the next.
        std::filesystem::remove(file);
        store(c.stored);
        json expected = freshSettings;
        // Replaces only the keys the case names. All other settings must still have their fresh
        // values, so a bad value can't disturb its neighbours.
        expected.update(c.expected);
        EXPECT_EQ(snapshot(*make()), expected) << c.stored;
        // An unmatched value stays stored until the setting is next set.
        EXPECT_EQ(storedFile(file), c.stored);
    }
}

// The single peer fills the list only when the list is missing or empty: "A" alone becomes ["A"],
// but with ["B", "C"] stored the list stays as it is and "A" is not added. An empty peer name
// moves nothing and writes no list.
TEST_F(AppSettingsFixture, aSingleRememberedPeerMovesIntoTheList) {
    struct Case {
        json stored;
        json expectedList;
        bool listStored;
    };
    for (const Case& c : {
             Case{{{"lastPeerID", "A"}}, {"A"}, true},
             Case{{{"lastPeerID", "A"}, {"lastPeerIDs", json::array()}}, {"A"}, true},
             Case{{{"lastPeerID", "A"}, {"lastPeerIDs", {"B", "C"}}}, {"B", "C"}, true},
             Case{{{"lastPeerID", ""}}, json::array(), false},
         }) {
        std::filesystem::remove(file);
        store(c.stored);
        auto settings = make();
        EXPECT_EQ(json(settings->lastPeerIDs()), c.expectedList) << c.stored;
        json stored = storedFile(file);
        EXPECT_EQ(stored.contains("lastPeerIDs"), c.listStored) << c.stored;
        // Indexing a non-const JSON object with a missing key would insert null, so the list is
        // looked up only where it must exist.
        if (c.listStored) {
            EXPECT_EQ(stored["lastPeerIDs"], c.expectedList) << c.stored;
        }
    }
}

TEST_F(AppSettingsFixture, observersHearOfAChangeBeforeItAndLanguageIsAppliedAfterStoring) {
    auto settings = make();
    std::vector<std::pair<std::string, json>> heard;
    // The observer gets the key and the new value in stored form while the getter still returns
    // the old one: it hears "right" when `edgeSide()` is still left. Code that reacts to a change
    // must use the value passed in.
    settings->subscribe([&](std::string_view key, const json& value) {
        heard.emplace_back(std::string(key), value);
        if (key == "edgeSide") {
            EXPECT_EQ(settings->edgeSide(), EdgeSide::left);  // not yet changed
        }
    });
    settings->setEdgeSide(EdgeSide::right);
    settings->setLastPeerIDs({"x"});
    // Neither loading the settings nor changing others calls the language callback.
    EXPECT_TRUE(applied.empty());

    auto d = defaults();
    // Shares `d` with the callback, which can then look into the very store being written. The
    // observer was subscribed to `settings`, a different object, so the language changes made here
    // don't appear in `heard`.
    AppSettings withCheck(d, [&](AppLanguage l) {
        EXPECT_EQ(d->stringForKey("appLanguage"), rawValue(l));  // stored first
        applied.push_back(l);
    });
    withCheck.setLanguage(AppLanguage::fr);
    // Going back to the system's language is applied like any other choice, hence two entries
    // below.
    withCheck.setLanguage(AppLanguage::system);
    EXPECT_EQ(applied, (std::vector<AppLanguage>{AppLanguage::fr, AppLanguage::system}));
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, json>>{{"edgeSide", "right"}, {"lastPeerIDs", {"x"}}}));
}

// Minimal fits the picture into 1920 × 1080 with its proportions kept and never enlarges it, so
// 1366 × 768 stays. For 2561 × 1601 the height is the tighter limit: 1080 / 1601 ≈ 0.6746, which
// makes the width about 1727.6, cut to 1727 and then to the even 1726. Auto passes even odd sizes
// through unchanged, and a zero height gives 0 × 0 instead of a division by zero.
TEST(ResolutionOptionTest, streamSizes) {
    struct Case {
        ResolutionOption option;
        std::int64_t w, h;
        StreamSize expected;
    };
    for (const Case& c : {
             Case{ResolutionOption::auto_, 5120, 2880, {5120, 2880, true}},
             Case{ResolutionOption::balanced, 5120, 2880, {3840, 2160, true}},
             Case{ResolutionOption::saver, 5120, 2880, {2560, 1440, false}},
             Case{ResolutionOption::minimal, 5120, 2880, {1920, 1080, false}},
             Case{ResolutionOption::minimal, 1366, 768, {1366, 768, false}},
             Case{ResolutionOption::balanced, 1366, 768, {1024, 576, true}},
             // Odd results are cut down to even ones: 1366 × 0.375 = 512.25, 1025 × 0.25 = 256.25.
             Case{ResolutionOption::auto_, 1025, 769, {1025, 769, true}},
             Case{ResolutionOption::saver, 1025, 769, {512, 384, false}},
             Case{ResolutionOption::minimal, 2561, 1601, {1726, 1080, false}},
             Case{ResolutionOption::minimal, 1920, 0, {0, 0, false}},
         }) {
        EXPECT_EQ(streamSize(c.option, c.w, c.h), c.expected)
            << rawValue(c.option) << " " << c.w << "x" << c.h;
    }
}

TEST(SettingsEnumerationsTest, rawValuesCasesAndFlags) {
    EXPECT_EQ(allCases<ResolutionOption>(),
              (std::array{ResolutionOption::auto_, ResolutionOption::balanced, ResolutionOption::saver,
                          ResolutionOption::minimal}));
    EXPECT_EQ(id(ResolutionOption::auto_), "auto");
    EXPECT_EQ(fromRawValue<ResolutionOption>("auto"), ResolutionOption::auto_);
    // Matching is case-sensitive, and an unknown string gives no value instead of a default;
    // falling back is left to the caller.
    EXPECT_EQ(fromRawValue<ResolutionOption>("Auto"), std::nullopt);
    EXPECT_EQ(fromRawValue<Arrangement>("main"), Arrangement::main);
    EXPECT_EQ(allCases<AppLanguage>().size(), 14u);
    EXPECT_EQ(allCases<AppLanguage>().front(), AppLanguage::system);
    EXPECT_EQ(rawValue(AppLanguage::ja), "ja");
    EXPECT_FALSE(tenBit(ColorMode::standard));
    EXPECT_TRUE(tenBit(ColorMode::smooth));
    EXPECT_TRUE(tenBit(ColorMode::full));
    // Automatic means that no shape was chosen, which is told apart from each of the three real
    // shapes.
    EXPECT_EQ(chosenShape(KeyboardType::auto_), std::nullopt);
    EXPECT_EQ(chosenShape(KeyboardType::ansi), KeyboardShape::ansi);
    EXPECT_EQ(chosenShape(KeyboardType::iso), KeyboardShape::iso);
    EXPECT_EQ(chosenShape(KeyboardType::jis), KeyboardShape::jis);
}

TEST(AppSettingsSharedTest, settingTheLanguageSwitchesTheSharedTranslations) {
    TempDir dir;
    auto d = std::make_shared<Defaults>(dir / "defaults.json");
    d->setString("appLanguage", "de");
    // The store is put in place before the shared objects are dropped. They are made again at
    // their next use, and then find "de" in this store, which is why the first title is German.
    Defaults::useStandard(d);
    Loc::useShared(nullptr);
    AppSettings::useShared(nullptr);

    // The real translation files, found through the test environment.
    EXPECT_EQ(title(ResolutionOption::balanced), "Ausgewogen (75 %, Retina)");
    AppSettings::shared()->setLanguage(AppLanguage::en);
    EXPECT_EQ(Loc::shared()->current(), AppLanguage::en);
    EXPECT_EQ(title(ResolutionOption::balanced), "Balanced (75%, Retina)");
    // Changing the language also writes this list, beside the setting's own key.
    EXPECT_EQ(d->stringArrayForKey("AppleLanguages"), (std::vector<std::string>{"en"}));
    AppSettings::shared()->setLanguage(AppLanguage::fr);
    EXPECT_EQ(title(ResolutionOption::minimal), "Minimale (Full HD)");
    // The German text is itself the key for the lookup, and the argument replaces `%@` in the
    // translation found.
    EXPECT_EQ(L("Verbindung zu %@ getrennt.", "Studio"), "Connexion à Studio terminée.");

    // These objects belong to the whole process: left in place, they would carry French and a
    // store in a deleted folder into later tests. The checks above don't end the test when they
    // fail, so these lines are still reached.
    AppSettings::useShared(nullptr);
    Loc::useShared(nullptr);
    Defaults::useStandard(nullptr);
}
