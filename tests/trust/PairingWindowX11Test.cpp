// The pairing panel on a real X server (a private Xvfb): what it tells the
// window manager, and that it appears without taking the keyboard from the
// window the user works in.

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "PairingFixture.h"
#include "support/Xvfb.h"
#include "trust/PairingWindow.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

xcb_connection_t* xcb() {
    // The interface is null when Qt runs on a platform other than xcb, and the null connection
    // then makes SetUp fail. An application must exist before this call, so SetUp checks the
    // instance first.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(const char* name) {
    // The zero asks the server to create the atom if it does not exist yet. A failed request gives
    // a null reply and so XCB_ATOM_NONE.
    auto reply = xcb_intern_atom_reply(xcb(), xcb_intern_atom(xcb(), 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = XCB_ATOM_NONE;
    if (reply) a = reply->atom;
    std::free(reply);
    return a;
}

// The 32-bit values of a window property.
std::vector<std::uint32_t> property(QWidget& window, const char* name) {
    // The length counts 32-bit units, so at most 64 values are fetched from offset 0. The type is
    // left open, because callers read both atom lists and plain numbers.
    auto cookie = xcb_get_property(xcb(), 0, static_cast<xcb_window_t>(window.winId()), atom(name),
                                   XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
    auto reply = xcb_get_property_reply(xcb(), cookie, nullptr);
    std::vector<std::uint32_t> values;
    // A property that is not set answers with format 0 and gives an empty list. The value length
    // is in bytes, so 8 bytes make 2 values.
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

bool contains(const std::vector<std::uint32_t>& values, std::uint32_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

class PairingWindowX11Test : public LoopbackPairingTest {
protected:
    static void SetUpTestSuite() {
        // Server and runtime folder are static, so they outlast the single tests, which share one
        // application.
        static Xvfb xvfb("1280x800x24");
        static TempDir runtime;
        if (!xvfb.running() || QApplication::instance()) return;
        std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
        ::setenv("DISPLAY", xvfb.name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        // No session bus: Qt would otherwise start one of its own.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        // QApplication keeps a reference to argc and uses argv for its whole life, so both have to
        // be static.
        static int argc = 1;
        static char arg0[] = "pairingwindow_x11_test";
        static char* argv[] = {arg0, nullptr};
        new QApplication(argc, argv);
    }
    void SetUp() override {
        ASSERT_TRUE(QApplication::instance() && xcb()) << "no Xvfb";
        LoopbackPairingTest::SetUp();
    }
    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        LoopbackPairingTest::TearDown();
    }

    // A pairing with Annas Mac over loopback, and its panel.
    std::shared_ptr<Pairing> showPanel() {
        std::tie(client, server) = connectedPair();
        auto pairing = Pairing::make(server->pc, device("anna-id", "Annas Mac"), false, receiverTrust, outcome.done());
        window = PairingWindow::make(pairing, true);
        return pairing;
    }

    std::shared_ptr<End> client, server;
    Outcome outcome;
    std::shared_ptr<PairingWindow> window;
};

}  // namespace

TEST_F(PairingWindowX11Test, panelIsOnEveryWorkspaceAboveOthersAndTakesTheKeyboard) {
    QWidget work;
    work.setWindowTitle("work");
    work.resize(400, 300);
    work.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&work));
    // Another window holds the keyboard first, so the panel becoming active below proves that the
    // focus moved.
    work.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&work));

    auto pairing = showPanel();
    QWidget& panel = *window->panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));

    // 0xFFFFFFFF is the desktop number that stands for all desktops.
    EXPECT_EQ(property(panel, "_NET_WM_DESKTOP"), std::vector<std::uint32_t>{0xFFFFFFFF});
    const auto states = property(panel, "_NET_WM_STATE");
    EXPECT_TRUE(contains(states, atom("_NET_WM_STATE_STICKY")));
    EXPECT_TRUE(contains(states, atom("_NET_WM_STATE_ABOVE")));
    // The keyboard goes to the panel, so that Escape refuses at once.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&panel));
    EXPECT_EQ(QGuiApplication::focusWindow(), panel.windowHandle());

    // Centred on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect::center rounds to whole pixels, so an offset of up to two pixels, both axes added,
    // still counts as centred.
    EXPECT_LE((panel.frameGeometry().center() - screen.center()).manhattanLength(), 2);
}

TEST_F(PairingWindowX11Test, theWindowManagersCloseRefusesThePairing) {
    auto pairing = showPanel();
    QWidget& panel = *window->panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_TRUE(contains(property(panel, "WM_PROTOCOLS"), atom("WM_DELETE_WINDOW")));

    // What a window manager sends when its close button is clicked.
    xcb_client_message_event_t close{};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = static_cast<xcb_window_t>(panel.winId());
    close.type = atom("WM_PROTOCOLS");
    close.data.data32[0] = atom("WM_DELETE_WINDOW");
    close.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server hands the event to the client that created the window,
    // which is this process.
    xcb_send_event(xcb(), 0, close.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
    // Requests wait in a buffer until flushed, and the test could otherwise wait for an event that
    // was not sent yet.
    xcb_flush(xcb());

    // The event returns through Qt's event loop, which qWaitFor keeps running for up to 5 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return pairing->finished(); }, 5000));
    EXPECT_EQ(outcome.results, std::vector<bool>{false});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel.isVisible(); }, 5000));
}
