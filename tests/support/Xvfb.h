#pragma once
// A private X server for one test: Xvfb on a free display number, stopped
// when the object goes. `name()` is what XOpenDisplay and $DISPLAY take.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/ChildProcess.h"

namespace quorvel::testing {

class Xvfb {
public:
    explicit Xvfb(const std::string& screen = "1920x1080x24") {
        int fds[2];
        // Close-on-exec: no other child keeps the write end open, so a
        // server that dies before it is ready ends the read below.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // Xvfb writes the display number to its standard output once it
        // accepts connections.
        process_ = ChildProcess(Launch{.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                                                "-noreset"},
                                       .out = fds[1]});
        ::close(fds[1]);
        std::string number;
        char c;
        while (process_.started() && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }

    bool running() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    ChildProcess process_;
    std::string name_;
};

}  // namespace quorvel::testing
