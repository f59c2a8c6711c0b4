// Power assertions and the display wake against a logind mock on a private
// system bus and a screensaver mock on a private session bus.

#include <gtest/gtest.h>

#include "platform/dbus/Bus.h"
#include "support/DbusMock.h"
#include "support/RunUntil.h"
#include "support/VirtualClock.h"
#include "system/PowerAssertion.h"
#include "system/SystemControl.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";

// Holds one private bus for each kind, with a mock service on each, and points the process's bus
// addresses at them for as long as the object lives. A test must assert running() before it relies
// on a mock.
class DesktopServices {
public:
    DesktopServices() {
        // If the screensaver mock did not start, there is nothing to add methods to. The addresses
        // are not redirected either, so running() has to be checked before any code under test
        // runs.
        if (!screenSaver.running()) return;
        // Each inhibit gets a cookie of its own, counting from 7.
        screenSaver.addMethod(screenSaverPath, "", "Inhibit", "ss", "u",
                              "self.cookie = getattr(self, 'cookie', 6) + 1\nret = dbus.UInt32(self.cookie)");
        screenSaver.addMethod(screenSaverPath, "", "UnInhibit", "u", "", "");
        screenSaver.addMethod(screenSaverPath, "", "SimulateUserActivity", "", "", "");
        dbus::Testing::useAddress(dbus::BusKind::system, systemBus.address());
        dbus::Testing::useAddress(dbus::BusKind::session, sessionBus.address());
    }
    // This also runs after the constructor's early return, so both addresses are set here however
    // construction went.
    ~DesktopServices() {
        dbus::Testing::useAddress(dbus::BusKind::system, "");
        dbus::Testing::useAddress(dbus::BusKind::session, "");
    }
    bool running() const { return logind.running() && screenSaver.running(); }

    std::vector<std::vector<std::string>> screenSaverCalls(const char* method) {
        return screenSaver.calls(screenSaverPath, method);
    }

    // Members are built in declaration order and each mock takes its bus, so the buses must stay
    // above the mocks. Destruction runs in reverse, which stops the mocks while their buses still
    // exist.
    PrivateBus systemBus, sessionBus;
    DbusMock logind{systemBus, "--system", {"--template", "logind"}, "org.freedesktop.login1"};
    DbusMock screenSaver{sessionBus,
                         "--session",
                         {"org.freedesktop.ScreenSaver", screenSaverPath, "org.freedesktop.ScreenSaver"},
                         "org.freedesktop.ScreenSaver"};
};

// The mock notices a closed inhibitor descriptor on its own loop.
bool inhibitorsBecome(DesktopServices& services, ManualQueue& main, int n) {
    // The count must equal n exactly: waiting for 1 after two inhibits does not succeed while both
    // descriptors are still open.
    return runUntil(main, [&] { return services.logind.inhibitors() == n; });
}

class PowerAssertionTest : public VirtualClockTest {};

TEST_F(PowerAssertionTest, holdsBothInhibitsWhileItLives) {
    DesktopServices services;
    ASSERT_TRUE(services.running());
    // The assertion is held through a pointer so that the reset() below can end it in the middle
    // of the test, while the mocks still record calls.
    auto assertion = PowerAssertion::preventSystemSleep("Quorvel zeigt einen Bildschirm");
    EXPECT_TRUE(assertion->active());
    EXPECT_EQ(services.logind.inhibitors(), 1);
    EXPECT_EQ(services.logind.calls("/org/freedesktop/login1", "Inhibit"),
              (std::vector<std::vector<std::string>>{{"idle:sleep", "Quorvel", "Quorvel zeigt einen Bildschirm", "block"}}));
    EXPECT_EQ(services.screenSaverCalls("Inhibit"),
              (std::vector<std::vector<std::string>>{{"Quorvel", "Quorvel zeigt einen Bildschirm"}}));
    EXPECT_TRUE(services.screenSaverCalls("UnInhibit").empty());

    assertion.reset();
    // The first cookie is 7, because the mock starts from 6 and adds one before it replies. The
    // call is expected as soon as reset() returns, whereas logind's count has to be waited for.
    EXPECT_EQ(services.screenSaverCalls("UnInhibit"), (std::vector<std::vector<std::string>>{{"7"}}));
    EXPECT_TRUE(inhibitorsBecome(services, *main, 0));
}

TEST_F(PowerAssertionTest, withoutServicesIsInactiveAndReleasesNothing) {
    dbus::Testing::useAddress(dbus::BusKind::system, "unix:path=/nonexistent/quorvel-system");
    dbus::Testing::useAddress(dbus::BusKind::session, "unix:path=/nonexistent/quorvel-session");
    {
        // The inner scope runs the destructor while both addresses still lead nowhere, so
        // releasing without any inhibit is covered too.
        PowerAssertion assertion("PreventUserIdleSystemSleep", "Test");
        EXPECT_FALSE(assertion.active());
    }
    dbus::Testing::useAddress(dbus::BusKind::system, "");
    dbus::Testing::useAddress(dbus::BusKind::session, "");
}

TEST_F(PowerAssertionTest, isActiveWithOnlyOneOfTheTwo) {
    // A bus that can be reached but has no service on it. This differs from the test above, where
    // the connection itself fails.
    PrivateBus emptyBus;
    // Must be built before the addresses are changed below, because its constructor sets both of
    // them.
    DesktopServices services;
    ASSERT_TRUE(services.running());
    // A desktop without logind (no systemd): the screensaver inhibit alone.
    dbus::Testing::useAddress(dbus::BusKind::system, emptyBus.address());
    {
        PowerAssertion assertion("PreventUserIdleSystemSleep", "Test");
        EXPECT_TRUE(assertion.active());
    }
    // Exactly one release shows that the screensaver cookie is given back even though no logind
    // inhibit was ever taken.
    EXPECT_EQ(services.screenSaverCalls("UnInhibit").size(), 1u);
    // logind without a desktop's screensaver service.
    dbus::Testing::useAddress(dbus::BusKind::system, services.systemBus.address());
    dbus::Testing::useAddress(dbus::BusKind::session, emptyBus.address());
    {
        PowerAssertion assertion("PreventUserIdleSystemSleep", "Test");
        EXPECT_TRUE(assertion.active());
        EXPECT_EQ(services.logind.inhibitors(), 1);
    }
    EXPECT_TRUE(inhibitorsBecome(services, *main, 0));
}

TEST_F(PowerAssertionTest, eachWakeHoldsItsOwnAssertionForFiveSeconds) {
    DesktopServices services;
    ASSERT_TRUE(services.running());
    SystemControl::wakeDisplay();
    EXPECT_EQ(services.screenSaverCalls("SimulateUserActivity").size(), 1u);
    EXPECT_EQ(services.logind.inhibitors(), 1);
    // The first wake is at 0 s and the second at 2 s, so they end at 5 s and 7 s. The steps below
    // stop at 4.75, 5, 6.75 and 7 s, a quarter second before each end and then on it.
    advance(2.0);
    SystemControl::wakeDisplay();
    // Two inhibitors at once: the second wake takes its own and neither replaces nor extends the
    // first.
    EXPECT_EQ(services.logind.inhibitors(), 2);
    EXPECT_EQ(services.screenSaverCalls("Inhibit"),
              (std::vector<std::vector<std::string>>{{"Quorvel", "Quorvel wake"}, {"Quorvel", "Quorvel wake"}}));

    advance(2.75);
    EXPECT_TRUE(services.screenSaverCalls("UnInhibit").empty());
    advance(0.25);  // five seconds after the first
    EXPECT_EQ(services.screenSaverCalls("UnInhibit"), (std::vector<std::vector<std::string>>{{"7"}}));
    EXPECT_TRUE(inhibitorsBecome(services, *main, 1));
    advance(1.75);
    EXPECT_EQ(services.screenSaverCalls("UnInhibit").size(), 1u);
    advance(0.25);  // five seconds after the second
    EXPECT_EQ(services.screenSaverCalls("UnInhibit"), (std::vector<std::vector<std::string>>{{"7"}, {"8"}}));
    EXPECT_TRUE(inhibitorsBecome(services, *main, 0));
}

}  // namespace
