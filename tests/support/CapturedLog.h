/*
 * Points HOME at a temporary folder and keeps a copy of each mirrored log line under a mutex, so
 * that a test can look lines up by prefix until the object goes.
 */
#pragma once
// The log's lines of one test, caught at the system-log mirror; the log file
// goes to a private home folder.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/TempDir.h"
#include "base/Log.h"

namespace quorvel::testing {

class CapturedLog {
public:
    CapturedLog() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        Log::Testing::reset();
        Log::Testing::setMirror([this](std::string_view m) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(m);
        });
    }
    ~CapturedLog() { Log::Testing::setMirror(nullptr); }
    // The mirror's lambda holds this object's address: a copy would receive no lines, and its
    // destructor would remove the original's mirror.
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Returns copies in order of arrival; an empty prefix matches every line.
    std::vector<std::string> startingWith(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    TempDir home;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace quorvel::testing
