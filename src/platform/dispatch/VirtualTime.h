#pragma once
// Time that moves only when a test says so. Advancing runs every timer that
// falls due, in deadline order, and drains its queue before going on, so the
// consequences of a 6 s timeout are visible when advance() returns.

#include <mutex>

#include "platform/dispatch/TimerHeap.h"

namespace quorvel {

class VirtualTime final : public TimeSource {
public:
    explicit VirtualTime(WallTime wallStart = std::chrono::system_clock::now(),
                         Seconds mediaStart = 1000.0);

    Seconds mediaTime() const override;
    WallTime wallTime() const override;
    void schedule(Seconds deadline, std::weak_ptr<Queue> target, std::shared_ptr<TimerState> state,
                  Task task) override;

    void advance(Seconds delta);
    void advanceTo(Seconds mediaTime);
    std::size_t pendingTimers() const;

private:
    const WallTime wallStart_;
    const Seconds mediaStart_;
    mutable std::mutex mutex_;
    Seconds now_;     // guarded by mutex_
    TimerHeap heap_;  // guarded by mutex_
    std::size_t count_ = 0;
};

}  // namespace quorvel
