/*
 * Hands each message to the installed sink or, without one, to syslog(3) at info level; one mutex
 * covers both the choice and the sink's replacement.
 */
#include "discovery/SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace quorvel::SystemLog {

namespace {
std::mutex gMutex;
std::function<void(std::string_view)> gSink;  // guarded by gMutex
}  // namespace

void write(std::string_view message) {
    {
        std::lock_guard lock(gMutex);
        if (gSink) {
            // Called with gMutex held, so a sink must not call write or setSink.
            gSink(message);
            return;
        }
    }
    ::syslog(LOG_USER | LOG_INFO, "Quorvel: %.*s", static_cast<int>(message.size()), message.data());
}

namespace Testing {
void setSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(gMutex);
    gSink = std::move(sink);
}
}  // namespace Testing

}  // namespace quorvel::SystemLog
