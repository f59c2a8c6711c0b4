#pragma once
// Catches the lines of the log (Log::info) and of the system log only
// (SystemLog::write) while it lives; the log file goes to a private HOME.

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/SystemLog.h"
#include "support/TempDir.h"
#include "system/Log.h"

namespace quorvel::testing {

class LogCapture {
public:
    LogCapture() {
        ::setenv("HOME", home_.path().c_str(), 1);
        Log::Testing::reset();
        Log::Testing::setMirror([this](std::string_view m) { add(log_, m); });
        SystemLog::Testing::setSink([this](std::string_view m) { add(system_, m); });
    }
    ~LogCapture() {
        Log::Testing::setMirror(nullptr);
        SystemLog::Testing::setSink(nullptr);
        Log::Testing::drain();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> log() const { return copy(log_); }
    std::vector<std::string> system() const { return copy(system_); }

    // Lines of the log that begin with `prefix`.
    std::vector<std::string> logStarting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : log())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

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
    void add(std::vector<std::string>& lines, std::string_view m) {
        std::lock_guard lock(mutex_);
        lines.emplace_back(m);
    }
    std::vector<std::string> copy(const std::vector<std::string>& lines) const {
        std::lock_guard lock(mutex_);
        return lines;
    }

    TempDir home_;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<std::string> system_;
};

}  // namespace quorvel::testing
