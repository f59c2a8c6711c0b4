#include "settings/Defaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/TempDir.h"

using namespace quorvel;
using quorvel::testing::TempDir;
using nlohmann::json;

namespace {
json readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return json::parse(in);
}
}  // namespace

TEST(DefaultsTest, typedValuesSurviveARestart) {
    TempDir dir;
    auto file = dir / "Quorvel/defaults.json";
    {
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
    d.setBool("edgeSwitch", false);
    EXPECT_FALSE(d.boolForKey("edgeSwitch"));
    d.remove("edgeSwitch");
    EXPECT_TRUE(d.boolForKey("edgeSwitch"));
    EXPECT_EQ(readFile(d.path()), json::object());
}

TEST(DefaultsTest, wrongTypesReadAsAbsent) {
    TempDir dir;
    Defaults d(dir / "defaults.json");
    d.setObject("s", 5);
    d.setObject("a", json::array({"x", 1}));
    d.setObject("b", "yes");
    EXPECT_FALSE(d.stringForKey("s"));
    EXPECT_FALSE(d.stringArrayForKey("a"));
    EXPECT_FALSE(d.boolForKey("b"));
    EXPECT_TRUE(d.boolForKey("s"));  // a non-zero number reads true
    EXPECT_FALSE(d.boolForKey("missing"));
}

TEST(DefaultsTest, damagedFileReadsEmptyAndIsReplacedAtNextWrite) {
    TempDir dir;
    auto file = dir / "defaults.json";
    for (const char* damaged : {"{\"a\": tru", "[1,2]", "\xff\xfe", ""}) {
        { std::ofstream(file) << damaged; }
        Defaults d(file);
        EXPECT_FALSE(d.object("a")) << damaged;
        d.setString("a", "b");
        EXPECT_EQ(readFile(file), (json{{"a", "b"}})) << damaged;
    }
}

TEST(DefaultsTest, writesLeaveNoTemporaryFilesAndSurviveConcurrentWriters) {
    TempDir dir;
    Defaults d(dir / "defaults.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) d.setString("k" + std::to_string(t), std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    json stored = readFile(d.path());
    for (int t = 0; t < 8; ++t) EXPECT_EQ(stored["k" + std::to_string(t)], "49");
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
