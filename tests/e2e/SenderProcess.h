#pragma once
// The development sender as a real process: started with its arguments and
// an environment of the test's choosing, its standard output read line by
// line, its standard input written to, its exit awaited. While a test waits,
// the manual main queue keeps running, so that the receiver side in the test
// process answers.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/ManualQueue.h"
#include "support/ChildProcess.h"
#include "support/RunUntil.h"

namespace quorvel::testing {

class SenderProcess {
public:
    SenderProcess(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        child_ = ChildProcess(Launch{.argv = std::move(argv), .env = environment, .onlyEnv = true,
                                     .in = in[0], .out = out[1], .showErrors = true});
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string pending;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                pending.append(buf, static_cast<std::size_t>(n));
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            }
            ::close(fd);
            outputEnded_ = true;
        });
    }
    ~SenderProcess() {
        child_.stop(SIGKILL);
        closeInput();
        if (reader_.joinable()) reader_.join();
    }
    SenderProcess(const SenderProcess&) = delete;
    SenderProcess& operator=(const SenderProcess&) = delete;

    bool started() const { return child_.started(); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The first line that begins with `prefix`, waiting for it.
    std::optional<std::string> line(ManualQueue& main, const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::optional<std::string> found;
        runUntil(main, [&] {
            for (const auto& l : lines())
                if (l.rfind(prefix, 0) == 0) found = l;
            return found.has_value() || exited();
        }, limit);
        if (!found)
            for (const auto& l : lines())
                if (l.rfind(prefix, 0) == 0) found = l;
        return found;
    }

    void write(const std::string& text) {
        if (stdin_ < 0) return;
        [[maybe_unused]] auto n = ::write(stdin_, text.data(), text.size());
    }
    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void interrupt() { child_.signal(SIGINT); }

    // The exit status once the process has ended; none while it runs.
    std::optional<int> exitCode(ManualQueue& main, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        runUntil(main, [&] { return exited(); }, limit);
        return exitCode_;
    }

private:
    // Ended, and everything it wrote has been read: its last lines may still
    // be in the pipe when its exit is already seen.
    bool exited() {
        if (!child_.started()) return true;
        if (!exitCode_) {
            const auto status = child_.status();
            if (!status) return false;
            exitCode_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
        }
        return outputEnded_;
    }

    ChildProcess child_;
    int stdin_ = -1;
    std::optional<int> exitCode_;
    std::thread reader_;
    std::atomic<bool> outputEnded_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace quorvel::testing
