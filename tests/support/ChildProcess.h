#pragma once
// A helper program for one test (a sound server, a bus, a mock service): its
// output goes to /dev/null, it dies with the test process, and it is stopped
// by its own process id when the object goes. `capture` runs a command to
// its end and returns what it printed.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing {

namespace detail {
// The test's environment with `extra` ("NAME=value") put over it.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env = extra;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Forks and execs `argv` with `stdoutFd` (or /dev/null) as its output.
inline pid_t start(std::vector<std::string> argv, const std::vector<std::string>& extraEnv, int stdoutFd) {
    auto env = environmentWith(extraEnv);
    auto args = pointers(argv);
    auto envp = pointers(env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
        ::dup2(null, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}
}  // namespace detail

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {})
        : pid_(detail::start(std::move(argv), extraEnv, -1)) {}
    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
        return *this;
    }

    pid_t pid() const { return pid_; }
    bool running() const {
        if (pid_ <= 0) return false;
        return ::waitpid(pid_, nullptr, WNOHANG) == 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs `argv` to its end; its standard output, or nullopt when it failed.
inline std::optional<std::string> capture(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = detail::start(std::move(argv), extraEnv, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

}  // namespace quorvel::testing
