#pragma once
// Runs a manual main queue until a condition holds. For tests whose main
// queue waits on real work elsewhere (sockets, serial queues): the queue is
// drained, the condition checked, and the thread yields briefly, until a
// real-time deadline ends the wait so that a missing event fails the test
// instead of hanging it. Virtual time does not move here; a test advances it
// itself to reach its timers.

#include <chrono>
#include <thread>

#include "platform/dispatch/ManualQueue.h"

namespace quorvel::testing {

template <class Condition>
bool runUntil(ManualQueue& main, Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        main.runUntilIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Runs the queue for a while of real time, for checking that something does
// not happen.
inline void runFor(ManualQueue& main, std::chrono::milliseconds duration) {
    runUntil(main, [] { return false; }, duration);
}

}  // namespace quorvel::testing
