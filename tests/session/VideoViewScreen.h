#pragma once
// A private X server and a Qt application on it, made once per test
// process and kept to its end: Qt allows one application object, and
// windows of one test must not see the server of another.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "settings/Defaults.h"
#include "support/TempDir.h"
#include "support/Xvfb.h"
#include "system/SystemInfo.h"

namespace quorvel::testing {

class ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Objects with static lifetime, so that the server is stopped and the
        // folder removed when the process ends.
        static Xvfb xvfb("1920x1080x24");
        static TempDir home;
        if (!xvfb.running()) return;
        if (!app) {
            std::filesystem::create_directories(home / "runtime");
            std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
            ::setenv("DISPLAY", xvfb.name().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            ::setenv("HOME", home.path().c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
            // No session bus: Qt would otherwise start one of its own.
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            // The software renderer draws on the calling thread: no pool of
            // threads still running when the sanitizer build's leak check
            // stops the process at its end.
            ::setenv("LP_NUM_THREADS", "0", 1);
            static int argc = 1;
            static char arg0[] = "videoview_test";
            static char* argv[] = {arg0, nullptr};
            app = new QApplication(argc, argv);
        }
        // The facts about this computer come from the private server, the
        // defaults from the private home.
        SystemSources sources;
        sources.defaults = std::make_shared<Defaults>(home / "defaults.json");
        SystemInfo::useSources(sources);
    }
    static void TearDownTestSuite() { SystemInfo::useSources({}); }

    void SetUp() override { ASSERT_TRUE(app) << "no Xvfb"; }

    // The whole screen as the X server shows it.
    static QImage screenshot() {
        return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB888);
    }

    static inline QApplication* app = nullptr;
};

}  // namespace quorvel::testing
