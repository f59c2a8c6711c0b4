#pragma once
// A D-Bus daemon of one test's or fixture's own, on a socket in a folder of
// its own; the test decides whether the code under test takes it for the
// system or the session bus. Any client may own any name on it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace quorvel::testing {

class PrivateBus {
public:
    PrivateBus() {
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket().string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        process_ = ChildProcess({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(socket()) && process_.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool running() const { return std::filesystem::exists(socket()); }
    std::string address() const { return "unix:path=" + socket().string(); }

private:
    std::filesystem::path socket() const { return dir_ / "bus"; }

    TempDir dir_;
    ChildProcess process_;
};

}  // namespace quorvel::testing
