#pragma once
// The real clocks: CLOCK_MONOTONIC as the media clock, the system clock as
// wall time, and one timer thread that posts due tasks to their queues.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch/TimerHeap.h"

namespace quorvel {

class SystemTime final : public TimeSource {
public:
    static std::shared_ptr<SystemTime> shared();

    Seconds mediaTime() const override;
    WallTime wallTime() const override { return std::chrono::system_clock::now(); }
    void schedule(Seconds deadline, std::weak_ptr<Queue> target, std::shared_ptr<TimerState> state,
                  Task task) override;

private:
    SystemTime();
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    TimerHeap heap_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace quorvel
