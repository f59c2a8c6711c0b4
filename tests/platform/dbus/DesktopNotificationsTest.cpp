// Desktop notifications against a notification server mock on a private
// session bus, with and without markup in the body.

#include "platform/dbus/DesktopNotifications.h"

#include <gtest/gtest.h>

#include "platform/dbus/Bus.h"
#include "support/DbusMock.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

constexpr const char* notificationsPath = "/org/freedesktop/Notifications";

// A server with the given capabilities, which the program's notifications reach.
class NotificationServer {
public:
    explicit NotificationServer(const std::string& capabilities)
        : mock(bus, "--session",
               {"--template", "notification_daemon", "--parameters", "{\"capabilities\": \"" + capabilities + "\"}"},
               "org.freedesktop.Notifications") {
        dbus::Testing::useAddress(dbus::BusKind::session, bus.address());
    }
    ~NotificationServer() { dbus::Testing::useAddress(dbus::BusKind::session, ""); }

    // Summary and body of every Notify call, in order.
    std::vector<std::pair<std::string, std::string>> shown() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& args : mock.calls(notificationsPath, "Notify"))
            if (args.size() >= 5) out.emplace_back(args[3], args[4]);
        return out;
    }

    PrivateBus bus;
    DbusMock mock;
};

}  // namespace

// A sender's name in a notification is its text, whatever the server makes
// of markup.
TEST(DesktopNotificationsTest, aBodyIsEscapedExactlyWhereTheServerReadsMarkup) {
    const std::string name = "<b>Anna</b><br><font size=7>Code 123 456</font> & <a href=\"https://x\">x</a>";
    const std::string escaped =
        "&lt;b&gt;Anna&lt;/b&gt;&lt;br&gt;&lt;font size=7&gt;Code 123 456&lt;/font&gt; &amp; "
        "&lt;a href=\"https://x\"&gt;x&lt;/a&gt;";
    struct Case {
        const char* capabilities;
        std::string body;
    };
    for (const Case& c : {Case{"body body-markup actions", escaped}, Case{"body actions", name}}) {
        SCOPED_TRACE(c.capabilities);
        NotificationServer server(c.capabilities);
        ASSERT_TRUE(server.mock.running());
        DesktopNotifications notifications("Quorvel Empfänger", "app.quorvel.Empfaenger");
        notifications.show(name + " möchte sich koppeln", "Vergleiche den Code mit dem auf " + name + ".");
        notifications.drain();
        // The summary is plain text for every server.
        EXPECT_EQ(server.shown(), (std::vector<std::pair<std::string, std::string>>{
                                      {name + " möchte sich koppeln", "Vergleiche den Code mit dem auf " + c.body + "."}}));
    }
}
