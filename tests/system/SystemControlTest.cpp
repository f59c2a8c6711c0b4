// Display sleep through a stand-in tool, the global-input check against a
// private X server, and the explanation that replaces a permission prompt.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/CapturedLog.h"
#include "support/RunUntil.h"
#include "support/TempDir.h"
#include "support/VirtualClock.h"
#include "support/Xvfb.h"
#include "system/SystemControl.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A process that has exited but was never waited for still shows in /proc,
// in state Z.
bool gone(pid_t pid) {
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty();
}

class DisplaySleep : public VirtualClockTest {
protected:
    void TearDown() override {
        SystemControl::Testing::useDisplaySleepTool({});
        VirtualClockTest::TearDown();
    }
    TempDir dir;
};

TEST_F(DisplaySleep, startsTheToolWithoutWaitingAndReapsIt) {
    // The stand-in tool tells who it is and what it got, then blocks until
    // the test lets it go: sleepDisplayNow must return before that.
    const auto tool = dir / "sleep-tool";
    const auto fifo = dir / "release";
    const auto out = dir / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(tool) << "#!/bin/sh\necho $$ \"$@\" > " << out.string() << ".tmp\nmv " << out.string()
                        << ".tmp " << out.string() << "\nread line < " << fifo.string() << "\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    SystemControl::Testing::useDisplaySleepTool({tool.string(), "dpms", "force", "off"});

    SystemControl::sleepDisplayNow();
    ASSERT_TRUE(runUntil(*main, [&] { return std::filesystem::exists(out); }));
    std::istringstream started(readFile(out));
    pid_t pid = 0;
    std::string args;
    started >> pid;
    std::getline(started, args);
    EXPECT_EQ(args, " dpms force off");
    EXPECT_FALSE(gone(pid));

    std::ofstream(fifo) << "go\n";
    EXPECT_TRUE(runUntil(*main, [&] { return gone(pid); }));
}

TEST_F(DisplaySleep, aWakePutsBackTheDpmsStateThatTheSleepToolTurnedOn) {
    // The tool (xset dpms force off) enables DPMS as it puts the monitor off.
    std::optional<bool> dpms;
    std::vector<bool> set;
    SystemControl::Testing::useDpms([&] { return dpms; }, [&](bool on) {
        set.push_back(on);
        dpms = on;
    });
    struct Restore {
        ~Restore() { SystemControl::Testing::useDpms(nullptr, nullptr); }
    } restore;
    SystemControl::Testing::useDisplaySleepTool({"/bin/true"});
    auto sleepAsTheToolDoes = [&] {
        SystemControl::sleepDisplayNow();
        if (dpms) dpms = true;
    };

    dpms = false;  // the user has it off
    sleepAsTheToolDoes();
    sleepAsTheToolDoes();  // a second sleep before the wake: the first state counts
    SystemControl::wakeDisplay();
    EXPECT_EQ(set, std::vector<bool>{false});
    EXPECT_EQ(dpms, false);
    SystemControl::wakeDisplay();
    EXPECT_EQ(set.size(), 1u) << "once per sleep";

    dpms = true;  // the user has it on: nothing to put back
    sleepAsTheToolDoes();
    SystemControl::wakeDisplay();
    EXPECT_EQ(set.size(), 1u);

    dpms.reset();  // no DPMS on this server
    sleepAsTheToolDoes();
    SystemControl::wakeDisplay();
    EXPECT_EQ(set.size(), 1u);
}

TEST_F(DisplaySleep, aToolThatCannotStartChangesNothing) {
    SystemControl::Testing::useDisplaySleepTool({(dir / "missing").string()});
    SystemControl::sleepDisplayNow();
    SystemControl::Testing::useDisplaySleepTool({dir.path().string()});  // a folder
    SystemControl::sleepDisplayNow();
    // Neither call left a child behind, running or unreaped.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Sets or clears environment variables for one test and puts them back.
class Environment {
public:
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Accessibility, needsAnX11SessionWithXInput2AndXTest) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    struct Case {
        const char* display;
        const char* sessionType;
        bool expected;
        const char* wayland = nullptr;
    };
    const Case cases[] = {
        {xvfb.name().c_str(), "x11", true},
        {xvfb.name().c_str(), nullptr, true},
        {xvfb.name().c_str(), "wayland", false},  // an XWayland server sees only its own clients
        // A Wayland session that does not say its kind: its X server is
        // Xwayland all the same, where a pointer warp has brought it down.
        {xvfb.name().c_str(), nullptr, false, "wayland-0"},
        {nullptr, "x11", false},
    };
    for (const auto& c : cases) {
        Environment env;
        env.set("DISPLAY", c.display);
        env.set("XDG_SESSION_TYPE", c.sessionType);
        env.set("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(SystemControl::hasAccessibility(), c.expected)
            << (c.display ? c.display : "no display") << " " << (c.sessionType ? c.sessionType : "-");
    }
}

TEST(Accessibility, explainsHowToGetItInsteadOfAPrompt) {
    CapturedLog log;
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    std::vector<std::string> shown;
    SystemControl::setExplainer([&](const std::string& text) { shown.push_back(text); });
    Environment env;
    env.set("XDG_SESSION_TYPE", nullptr);

    env.set("DISPLAY", xvfb.name().c_str());
    SystemControl::requestAccessibility();
    EXPECT_TRUE(shown.empty());

    env.set("DISPLAY", nullptr);
    SystemControl::requestAccessibility();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("X11"), std::string::npos);
    // The status menu asks for the permission and opens its settings pane in
    // one go; the explanation stands for both and comes once.
    SystemControl::openPrivacyPane("Privacy_Accessibility");
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(log.startingWith("Eingabe-Weitergabe nicht möglich").size(), 1u);
    SystemControl::setExplainer(nullptr);
}

TEST(DisplayWake, survivesAServerWithoutDpms) {
    // Xvfb has no DPMS: forcing a level there would be a protocol error, which
    // ends the process through Xlib's default handler.
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.running());
    Environment env;
    env.set("DISPLAY", xvfb.name().c_str());
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-session");
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-system");
    SystemControl::wakeDisplay();
    SystemControl::wakeDisplay();
    EXPECT_TRUE(SystemControl::hasAccessibility());  // the connection still works
}

}  // namespace
