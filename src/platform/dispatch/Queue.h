#pragma once
// A queue runs tasks one at a time, in the order they were handed over.
// Delayed and repeating tasks go through the current time source, so that
// virtual time drives them in tests.
//
// Layer base (platform/dispatch stands on the ground floor with src/base): queues,
// timers and clocks for every layer. It may use base and the standard library.

#include <memory>
#include <string>

#include "platform/dispatch/Time.h"

namespace quorvel {

// Handle of a delayed or repeating task. Dropping it does not cancel.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    void cancel() {
        if (state_) state_->cancelled = true;
    }
    bool cancelled() const { return !state_ || state_->cancelled; }

private:
    std::shared_ptr<TimerState> state_;
};

class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    virtual void async(Task task) = 0;
    // True while the calling thread runs a task of this queue.
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
    // Returns once everything handed over before the call has run. Called from
    // outside the queue (tests, virtual time, shutdown).
    virtual void drain() = 0;

    Timer after(Seconds delay, Task task);
    // First run one interval from now, then every interval after the previous
    // deadline (no drift).
    Timer every(Seconds interval, Task task);
};

}  // namespace quorvel
