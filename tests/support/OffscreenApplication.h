#pragma once
// One Qt application object for a widget test program, on the offscreen
// platform (no display needed). Made on first use and kept to the end: Qt
// allows one per process.

#include <QApplication>

#include <cstdlib>

namespace quorvel::testing {

inline void ensureOffscreenApplication() {
    if (QApplication::instance()) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char arg0[] = "quorvel_widget_test";
    static char* argv[] = {arg0, nullptr};
    new QApplication(argc, argv);
}

}  // namespace quorvel::testing
