#pragma once
// A private X server for one test: Xvfb on a free display number, stopped
// when the object goes. `name()` is what XOpenDisplay and $DISPLAY take.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quorvel::testing {

class Xvfb {
public:
    explicit Xvfb(const std::string& screen = "1920x1080x24") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                              "-nolisten", "tcp", "-noreset", nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // The server must not outlive a crashed test, nor hold the test's
            // output pipe open (ctest would wait for it until its timeout).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::close(fds[0]);
            ::execvp("Xvfb", const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(fds[1]);
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace quorvel::testing
