#pragma once
// A helper program for one test (a sound server, a bus, a mock service, the
// program under test): it dies with the test process, and it is stopped by
// its own process id when the object goes. Its standard streams go to
// /dev/null unless the test hands it pipes. `capture` runs a command to its
// end and returns what it printed.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::testing {

// How a child starts: its command line, what its environment holds, and
// where its standard streams go.
struct Launch {
    std::vector<std::string> argv = {};
    // "NAME=value" entries put over the test's own environment, or with
    // `onlyEnv` the whole environment.
    std::vector<std::string> env = {};
    bool onlyEnv = false;
    int in = -1;   // /dev/null when -1
    int out = -1;  // /dev/null when -1
    // Its error output in the test's own, where a failing test shows it.
    bool showErrors = false;
};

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

// Forks and execs; the child's process id, or -1.
inline pid_t start(Launch launch) {
    if (launch.argv.empty()) return -1;
    auto env = launch.onlyEnv ? launch.env : environmentWith(launch.env);
    auto args = pointers(launch.argv);
    auto envp = pointers(env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(launch.in >= 0 ? launch.in : null, 0);
        ::dup2(launch.out >= 0 ? launch.out : null, 1);
        if (!launch.showErrors) ::dup2(null, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Forks and execs `argv` with `stdoutFd` (or /dev/null) as its output.
inline pid_t start(std::vector<std::string> argv, const std::vector<std::string>& extraEnv, int stdoutFd) {
    return start(Launch{.argv = std::move(argv), .env = extraEnv, .out = stdoutFd});
}
}  // namespace detail

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(Launch launch) : pid_(detail::start(std::move(launch))) {}
    ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {})
        : ChildProcess(Launch{.argv = std::move(argv), .env = extraEnv}) {}
    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess&& other) noexcept { take(other); }
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        stop();
        take(other);
        return *this;
    }

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    bool running() const { return pid_ > 0 && !reap(WNOHANG); }
    // Its wait status once it has ended; none while it runs.
    std::optional<int> status() const {
        if (pid_ > 0) reap(WNOHANG);
        return status_;
    }
    // Waits for its end; its wait status, or none when it never started.
    std::optional<int> wait() {
        if (pid_ > 0) reap(0);
        return status_;
    }
    // A signal to a child that still runs; an ended one's id may be reused.
    void signal(int sig) {
        if (running()) ::kill(pid_, sig);
    }
    void stop(int sig = SIGTERM) {
        signal(sig);
        wait();
        pid_ = -1;
    }

private:
    // Collects the exit once; true when the child has ended.
    bool reap(int options) const {
        if (status_) return true;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
        }
        if (r == 0) return false;
        // Not ours to wait for (reaped elsewhere): it counts as gone.
        status_ = r == pid_ ? status : -1;
        return true;
    }
    void take(ChildProcess& other) {
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
        other.status_.reset();
    }

    pid_t pid_ = -1;
    mutable std::optional<int> status_;
};

// Runs `argv` to its end; its standard output, or nullopt when it failed.
inline std::optional<std::string> capture(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    ChildProcess child(Launch{.argv = std::move(argv), .env = extraEnv, .out = fds[1]});
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    const auto status = child.wait();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

}  // namespace quorvel::testing
