// The autostart entry: where it goes, what it starts, and its log lines.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/CapturedLog.h"
#include "system/LoginItem.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Points XDG_CONFIG_HOME at a folder that does not exist yet, so switching on has to create it
// along with the autostart folder.
class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", (log.home / "config").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    CapturedLog log;
};

TEST_F(LoginItemTest, writesAnEntryForTheRunningProgramAndRemovesIt) {
    EXPECT_FALSE(LoginItem::enabled());
    LoginItem::set(true);
    EXPECT_TRUE(LoginItem::enabled());
    const auto path = log.home / "config/autostart/quorvel.desktop";
    ASSERT_EQ(LoginItem::entryPath(), path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The test binary is the running program here, so its path is looked up instead of being
    // written into the test.
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(text.str(), *LoginItem::entryFor(program));
    EXPECT_NE(text.str().find("Exec=\"" + program.string() + "\"\n"), std::string::npos);

    LoginItem::set(false);
    EXPECT_FALSE(LoginItem::enabled());
    LoginItem::set(false);  // nothing left to remove is no failure
    Log::Testing::drain();
    EXPECT_EQ(log.startingWith("Beim Anmelden starten"),
              (std::vector<std::string>{"Beim Anmelden starten: true", "Beim Anmelden starten: false",
                                        "Beim Anmelden starten: false"}));
}

TEST_F(LoginItemTest, anEntryTheDesktopSwitchedOffIsNotEnabled) {
    LoginItem::set(true);
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // Opening the stream truncates the file, so each round tests one of the two keys by
        // itself.
        std::ofstream(*LoginItem::entryPath()) << "[Desktop Entry]\nType=Application\n" << off << "\n";
        EXPECT_FALSE(LoginItem::enabled()) << off;
    }
    // Switching it on again writes a whole entry of our own.
    LoginItem::set(true);
    EXPECT_TRUE(LoginItem::enabled());
}

TEST_F(LoginItemTest, logsWhyItFailed) {
    // With a plain file in this place, no autostart folder can be created below it, whatever the
    // user's rights.
    std::ofstream(log.home / "config") << "a file where the folder should be";
    LoginItem::set(true);
    EXPECT_FALSE(LoginItem::enabled());
    const auto lines = log.startingWith("Beim Anmelden starten");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix; the reason after the colon is left open.
    EXPECT_EQ(lines[0].rfind("Beim Anmelden starten (true) fehlgeschlagen: ", 0), 0u) << lines[0];
}

TEST(LoginItemEntry, quotesThePathAsOneArgument) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Two layers of escaping apply. Inside the quotes, a quote, backtick, dollar sign or backslash
    // gets a backslash in front; the desktop file's string rules then double every backslash. So a
    // quote ends up with two before it, and one backslash in the path becomes four. A percent sign
    // is doubled because a single one would start a field code.
    const Case cases[] = {
        {"/usr/bin/quorvel", R"("/usr/bin/quorvel")"},
        {"/opt/Quorvel Empfänger/quorvel", R"("/opt/Quorvel Empfänger/quorvel")"},
        {"/home/a\"b/q", R"("/home/a\\"b/q")"},
        {"/home/$HOME/`x`", R"("/home/\\$HOME/\\`x\\`")"},
        {"/home/a\\b", R"("/home/a\\\\b")"},
        {"/home/100%/q", R"("/home/100%%/q")"},
    };
    for (const auto& c : cases) {
        const auto entry = LoginItem::entryFor(c.path);
        ASSERT_TRUE(entry) << c.path;
        // The line breaks on both sides make sure the value is the whole line, with nothing before
        // or after it.
        EXPECT_NE(entry->find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << *entry;
    }
    // A line break would end the value and start a line of the path's choosing.
    EXPECT_FALSE(LoginItem::entryFor("/tmp/x\nExec=/bin/evil"));
}

}  // namespace
