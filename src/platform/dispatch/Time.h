#pragma once
// The one source of time for the whole program: the monotonic media clock (for
// intervals and timers) and the wall clock (for stamps). Tests install a
// VirtualTime and advance it instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorvel {

using Seconds = double;
using Task = std::function<void()>;
using WallTime = std::chrono::system_clock::time_point;

class Queue;

// Shared between a Timer handle and the time source; a cancelled entry is
// skipped when its deadline comes.
struct TimerState {
    std::atomic<bool> cancelled{false};
};

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual Seconds mediaTime() const = 0;
    virtual WallTime wallTime() const = 0;
    // Posts `task` to `target` once the media clock reaches `deadline`, unless
    // `state` was cancelled or the queue is gone by then.
    virtual void schedule(Seconds deadline, std::weak_ptr<Queue> target,
                          std::shared_ptr<TimerState> state, Task task) = 0;
};

namespace Time {
std::shared_ptr<TimeSource> source();
// nullptr returns to the system clocks.
void use(std::shared_ptr<TimeSource> source);
inline Seconds media() { return source()->mediaTime(); }
inline WallTime wall() { return source()->wallTime(); }
}  // namespace Time

}  // namespace quorvel
