#pragma once
// Log lines about connections that never authenticated, limited per network
// and in all. Anyone on the network can open connections that fail, from as
// many addresses as an IPv6 prefix holds, and each would write its lines, so
//
// - addresses count by their network: an IPv4 address by its /24, an IPv6
//   address by its /64 (an IPv4 address on a dual-stack socket as IPv4);
// - of each network only the first inFull connections of a window are logged
//   in full; the rest are counted, and once the window is over one line
//   gives their number:
//
//     Weitere 12 Verbindungen von 192.0.2.0/24 abgewiesen
//
// - all networks together have one budget a window: connections logged in
//   full and such lines each take one from it; what goes beyond it is
//   counted with the network, and a summary beyond it goes to
//
//     Weitere 340 Verbindungen von anderen Adressen abgewiesen
//
// - at most maxNetworks networks are kept track of; a newcomer beyond them
//   pushes out the one whose window began first, whose count goes to the
//   other addresses.
//
// So a minute holds the lines of at most budget connections and summaries
// together, and one line for the other addresses; the state stays the same
// size whatever the number of addresses. The summaries come from one timer
// on the main queue at the end of the oldest window, or, where that has not
// run yet, with the next connection. Lines of connections that
// authenticated are none of its business. Thread-safe; an admission costs
// the same however many networks are kept.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Time.h"

namespace quorvel {

class ConnectionLogLimit : public std::enable_shared_from_this<ConnectionLogLimit> {
public:
    static constexpr int defaultInFull = 5;
    static constexpr int defaultBudget = 50;
    static constexpr Seconds window = 60.0;
    static constexpr std::size_t maxNetworks = 1024;

    explicit ConnectionLogLimit(int inFull = defaultInFull, int budget = defaultBudget)
        : inFull_(inFull), budget_(budget) {}

    // The process-wide one; tests install their own (nullptr: a fresh one).
    static std::shared_ptr<ConnectionLogLimit> shared();
    static void useShared(std::shared_ptr<ConnectionLogLimit> limit);

    // Asked once per connection, before its first line: whether the lines of
    // this connection from `host` are written.
    bool admit(const std::string& host);

    // How many networks are kept track of right now.
    std::size_t tracked();

private:
    struct Window {
        std::string network;
        Seconds since = 0;
        int logged = 0;
        int held = 0;
    };
    // Under lock_: ends the windows that are over, with their lines.
    void expire(Seconds now, std::vector<std::string>& lines);
    void forget(std::list<Window>::iterator it);
    // Under lock_: takes one from the window's budget, if any is left.
    bool spend(Seconds now);
    void holdForOthers(const Window& w);
    // Under lock_: the one timer, at the end of the oldest window that holds
    // a count back. The delay, when one is to be set.
    std::optional<Seconds> timerDue(Seconds now);
    void timerFired();
    void writeAndArm(const std::vector<std::string>& lines, std::optional<Seconds> delay);

    const int inFull_;
    const int budget_;
    std::mutex lock_;
    std::list<Window> windows_;  // the oldest window first
    std::unordered_map<std::string, std::list<Window>::iterator> byNetwork_;
    int holding_ = 0;  // windows with held > 0
    Seconds budgetSince_ = 0;
    int budgetUsed_ = 0;
    bool budgetRunning_ = false;
    Seconds othersSince_ = 0;
    int othersHeld_ = 0;
    bool timerSet_ = false;
};

}  // namespace quorvel
