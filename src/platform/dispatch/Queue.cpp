/*
 * Turns delayed and repeating tasks into entries of the current time source, tied to the returned
 * Timer by a shared TimerState.
 */
#include "platform/dispatch/Queue.h"

namespace quorvel {

Timer Queue::after(Seconds delay, Task task) {
    auto state = std::make_shared<TimerState>();
    auto source = Time::source();
    source->schedule(source->mediaTime() + delay, weak_from_this(), state, std::move(task));
    return Timer(state);
}

namespace {
struct Repeat {
    std::weak_ptr<Queue> queue;
    std::shared_ptr<TimerState> state;
    Seconds interval;
    std::shared_ptr<Task> task;

    void arm(Seconds deadline) const {
        Repeat next = *this;
        // With interval 2 and a first deadline of 12, the next are 14 and 16, however late a run
        // starts.
        Time::source()->schedule(deadline, queue, state, [next, deadline] {
            (*next.task)();
            // Checked after the task, so a task that cancels its own timer ends the chain.
            if (!next.state->cancelled) next.arm(deadline + next.interval);
        });
    }
};
}  // namespace

Timer Queue::every(Seconds interval, Task task) {
    auto state = std::make_shared<TimerState>();
    Repeat r{weak_from_this(), state, interval, std::make_shared<Task>(std::move(task))};
    r.arm(Time::media() + interval);
    return Timer(state);
}

}  // namespace quorvel
