/*
 * Checks a key-value store kept as a JSON file, both through its getters and through the file it
 * leaves on disk. Most tests open a Defaults on a path inside a TempDir, write through it, then
 * parse the file again with readFile, so that memory and disk are compared separately. Where a
 * file or folder is refused, the tests also look at the log, after draining it, and setAside
 * counts the copies kept beside a damaged file. The path tests steer the standard location through
 * environment variables instead.
 */
#include "settings/Defaults.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/Home.h"
#include "support/CapturedLog.h"
#include "support/SavedVariable.h"
#include "support/TempDir.h"

using namespace quorvel;
using quorvel::testing::TempDir;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {
// Parsing throws on a missing, empty or half-written file, so such a file fails the calling test
// instead of passing as an empty object.
json readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return json::parse(in);
}

// Looks at the folder itself, not below it, and matches by prefix because the rest of the name is
// left open.
std::vector<fs::path> setAside(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("defaults.json.damaged-")) found.push_back(e.path());
    return found;
}

}  // namespace

TEST(DefaultsTest, typedValuesSurviveARestart) {
    TempDir dir;
    auto file = dir / "Quorvel/defaults.json";
    {
        // This store is gone before the second one opens the same path, so the values checked
        // below come from the file. The test never creates the Quorvel folder; the first write has
        // to.
        Defaults d(file);
        d.setBool("visibleAsDisplay", false);
        d.setString("resolution", "saver");
        d.setStringArray("lastPeerIDs", {"a", "b"});
        d.setString("gone", "x");
        d.remove("gone");
    }
    Defaults d(file);
    EXPECT_FALSE(d.boolForKey("visibleAsDisplay"));
    EXPECT_EQ(d.stringForKey("resolution"), "saver");
    EXPECT_EQ(d.stringArrayForKey("lastPeerIDs"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(d.object("gone"));
    // Comparing the whole object also shows that "gone" left nothing behind. The pairs become
    // members, while the inner {"a", "b"} becomes an array because its elements are plain strings.
    EXPECT_EQ(readFile(file), (json{{"visibleAsDisplay", false},
                                    {"resolution", "saver"},
                                    {"lastPeerIDs", {"a", "b"}}}));
}

TEST(DefaultsTest, readsFallBackToRegisteredValuesWhichAreNotStored) {
    TempDir dir;
    Defaults d(dir / "defaults.json");
    d.registerDefaults({{"edgeSwitch", true}, {"audioRoute", "remote"}});
    EXPECT_TRUE(d.boolForKey("edgeSwitch"));
    EXPECT_EQ(d.stringForKey("audioRoute"), "remote");
    // A stored false must hide the registered true; a lookup that took false for "not set" would
    // fail here. Removing the key lets the registered value show again.
    d.setBool("edgeSwitch", false);
    EXPECT_FALSE(d.boolForKey("edgeSwitch"));
    d.remove("edgeSwitch");
    EXPECT_TRUE(d.boolForKey("edgeSwitch"));
    // The set and the remove have both been written, yet neither registered key appears in the
    // file.
    EXPECT_EQ(readFile(d.path()), json::object());
}

TEST(DefaultsTest, wrongTypesReadAsAbsent) {
    TempDir dir;
    Defaults d(dir / "defaults.json");
    d.setObject("s", 5);
    // One element that is not a string disqualifies the whole array.
    d.setObject("a", json::array({"x", 1}));
    d.setObject("b", "yes");
    EXPECT_FALSE(d.stringForKey("s"));
    EXPECT_FALSE(d.stringArrayForKey("a"));
    EXPECT_FALSE(d.boolForKey("b"));
    EXPECT_TRUE(d.boolForKey("s"));  // a non-zero number reads true
    EXPECT_FALSE(d.boolForKey("missing"));
}

TEST(DefaultsTest, damagedFileReadsEmptyIsKeptBesideAndIsReplacedAtNextWrite) {
    quorvel::testing::CapturedLog log;
    const std::string deep = "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
    // Each make puts something unusable at a path that is still free. Some are valid JSON and must
    // fail for another reason: the oversized one is "{}" plus maxFileSize spaces, two bytes over
    // the limit. Reading the device would never end, and opening a pipe without a writer would
    // block.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"cut off", [](const fs::path& p) { std::ofstream(p) << "{\"a\": tru"; }},
        {"no object", [](const fs::path& p) { std::ofstream(p) << "[1,2]"; }},
        {"no UTF-8", [](const fs::path& p) { std::ofstream(p) << "\xff\xfe"; }},
        {"empty", [](const fs::path& p) { std::ofstream(p) << ""; }},
        {"nested 50000 deep", [&](const fs::path& p) { std::ofstream(p) << deep; }},
        {"oversized", [](const fs::path& p) { std::ofstream(p) << "{}" << std::string(Defaults::maxFileSize, ' '); }},
        {"linked to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {"a directory", [](const fs::path& p) { fs::create_directories(p / "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto file = dir / "defaults.json";
        c.make(file);
        log.clear();
        Defaults d(file);
        EXPECT_FALSE(d.object("a"));
        d.setString("a", "b");
        EXPECT_EQ(readFile(file), (json{{"a", "b"}}));
        // Still one after the write: the damaged entry was moved once, and replacing it made no
        // second copy.
        EXPECT_EQ(setAside(dir.path()).size(), 1u);
        Log::Testing::drain();
        EXPECT_EQ(log.startingWith("Beschädigte Datei " + file.string()).size(), 1u);
    }
}

TEST(DefaultsTest, aFolderThatAnotherUserOwnsIsNeitherReadNorWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    quorvel::testing::CapturedLog log;
    TempDir dir;
    const auto file = dir / "Quorvel/defaults.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"trustDir":"/somewhere/planted"})";
    // Only the folder changes hands; the file keeps its owner, so the folder's owner alone must be
    // enough to refuse it.
    ASSERT_EQ(::chown(file.parent_path().c_str(), 65534, 65534), 0);
    Defaults d(file);
    EXPECT_FALSE(d.stringForKey("trustDir"));
    d.setBool("edgeSwitch", false);
    EXPECT_FALSE(d.boolForKey("edgeSwitch"));  // kept in memory
    EXPECT_EQ(readFile(file), (json{{"trustDir", "/somewhere/planted"}}));
    Log::Testing::drain();
    EXPECT_EQ(log.startingWith("Einstellungen nicht geladen: " + file.parent_path().string()).size(), 1u);
}

TEST(DefaultsTest, withoutHomeTheHomeFolderComesFromThePasswordDatabase) {
    SavedVariable home("HOME"), xdg("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    errno = 0;
    const struct passwd* entry = ::getpwuid(::geteuid());
    ASSERT_TRUE(entry && entry->pw_dir);
    const fs::path expected = entry->pw_dir;
    // An empty or relative HOME counts as unset. The cast gives the list a single element type,
    // which a bare nullptr beside string literals would not.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(Home::directory(), expected);
        EXPECT_EQ(Defaults::standardPath(), expected / ".config/Quorvel/defaults.json");
    }
}

TEST(DefaultsTest, writesLeaveNoTemporaryFilesAndSurviveConcurrentWriters) {
    TempDir dir;
    Defaults d(dir / "defaults.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread owns one key and ends with i = 49, so any other stored value means that
            // a writer saved a state lacking another thread's update.
            for (int i = 0; i < 50; ++i) d.setString("k" + std::to_string(t), std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    json stored = readFile(d.path());
    for (int t = 0; t < 8; ++t) EXPECT_EQ(stored["k" + std::to_string(t)], "49");
    // Counts every entry in the folder, so a leftover temporary file or a copy set aside would
    // raise it above one.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(DefaultsTest, standardStoreLivesUnderXdgConfigHome) {
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(Defaults::standardPath(), "/tmp/xdg-test/Quorvel/defaults.json");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(Defaults::standardPath(), "/home/someone/.config/Quorvel/defaults.json");
}
