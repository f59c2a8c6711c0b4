#pragma once
// Catches the lines of the log (Log::info, through the session tests'
// CapturedLog) and those that go to the system log only (Log::system).

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "support/CapturedLog.h"

namespace quorvel::testing {

class LogCapture {
public:
    LogCapture() {
        Log::Testing::setSystemSink([this](std::string_view m) {
            std::lock_guard lock(mutex_);
            system_.emplace_back(m);
        });
    }
    ~LogCapture() { Log::Testing::setSystemSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> system() const {
        std::lock_guard lock(mutex_);
        return system_;
    }

    // Lines of the log that begin with `prefix`.
    std::vector<std::string> logStarting(const std::string& prefix) const { return log_.startingWith(prefix); }

    // For real services: waits (up to `limit`) until a line of the log
    // begins with `prefix`.
    bool waitForLog(const std::string& prefix, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!logStarting(prefix).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    CapturedLog log_;
    mutable std::mutex mutex_;
    std::vector<std::string> system_;
};

}  // namespace quorvel::testing
