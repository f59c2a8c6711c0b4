#pragma once
// Log lines about connections that never authenticated, limited per remote
// address. Anyone on the network can open connections that fail, and each
// would write its lines, so of each address only the first inFull
// connections of a window are logged in full; the rest are counted, and once
// the window is over one line gives their number:
//
//   Weitere 12 Verbindungen von 192.0.2.7 abgewiesen
//
// The line comes from a timer on the main queue at the window's end, or,
// where that has not run yet, with the next connection from the address.
// Lines of connections that authenticated are none of its business.
// Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/dispatch/Time.h"

namespace quorvel {

class ConnectionLogLimit : public std::enable_shared_from_this<ConnectionLogLimit> {
public:
    static constexpr int defaultInFull = 5;
    static constexpr Seconds window = 60.0;
    // Addresses kept track of at most; beyond it, those whose window is over
    // are summed up and forgotten at once.
    static constexpr std::size_t maxAddresses = 1024;

    explicit ConnectionLogLimit(int inFull = defaultInFull) : inFull_(inFull) {}

    // The process-wide one; tests install their own (nullptr: a fresh one).
    static std::shared_ptr<ConnectionLogLimit> shared();
    static void useShared(std::shared_ptr<ConnectionLogLimit> limit);

    // Asked once per connection, before its first line: whether the lines of
    // this connection from `host` are written.
    bool admit(const std::string& host);

private:
    struct Window {
        Seconds since = 0;
        int logged = 0;
        int held = 0;
        bool summaryDue = false;
    };
    static std::string summary(const std::string& host, int held);
    // The timer at the end of the window that began at `since`.
    void windowOver(const std::string& host, Seconds since);

    const int inFull_;
    std::mutex lock_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace quorvel
