/*
 * A single detached thread sleeps until the earliest deadline in the heap, then posts that entry
 * to its queue. schedule() wakes it, since a new entry may be due sooner than the one it waits
 * for.
 */
#include "platform/dispatch/SystemTime.h"

namespace quorvel {

namespace {
using Clock = std::chrono::steady_clock;

Clock::time_point toClock(Seconds s) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(s)));
}
}  // namespace

std::shared_ptr<SystemTime> SystemTime::shared() {
    // Never destroyed: its thread may be waiting while the process exits.
    static auto* s = new std::shared_ptr<SystemTime>(new SystemTime());
    return *s;
}

// thread_ is declared last, so the mutex, condition and heap exist before run() touches them.
SystemTime::SystemTime() : thread_([this] { run(); }) { thread_.detach(); }

Seconds SystemTime::mediaTime() const {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void SystemTime::schedule(Seconds deadline, std::weak_ptr<Queue> target,
                          std::shared_ptr<TimerState> state, Task task) {
    {
        std::lock_guard lock(mutex_);
        heap_.push(deadline, std::move(target), std::move(state), std::move(task));
    }
    wake_.notify_one();
}

void SystemTime::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto next = heap_.earliest();
        if (!next) {
            wake_.wait(lock);
            continue;
        }
        if (*next > mediaTime()) {
            wake_.wait_until(lock, toClock(*next));
            continue;
        }
        // Never empty: the lock has been held since earliest() returned this deadline.
        auto entry = heap_.popDue(*next);
        // post() calls into a queue; holding the non-recursive mutex_ there would block any
        // schedule() it led to.
        lock.unlock();
        TimerHeap::post(*entry);
        lock.lock();
    }
}

}  // namespace quorvel
