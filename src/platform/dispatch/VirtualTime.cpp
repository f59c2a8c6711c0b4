/*
 * The clock is a stored number that advanceTo() moves from deadline to deadline, posting each due
 * entry and draining its queue at every stop.
 */
#include "platform/dispatch/VirtualTime.h"

namespace quorvel {

VirtualTime::VirtualTime(WallTime wallStart, Seconds mediaStart)
    : wallStart_(wallStart), mediaStart_(mediaStart), now_(mediaStart) {}

Seconds VirtualTime::mediaTime() const {
    std::lock_guard lock(mutex_);
    return now_;
}

WallTime VirtualTime::wallTime() const {
    std::lock_guard lock(mutex_);
    // Wall time moves in step with media time: from a media start of 1000, a clock at 1006 gives
    // wallStart_ plus 6 s.
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(
                            std::chrono::duration<double>(now_ - mediaStart_));
}

void VirtualTime::schedule(Seconds deadline, std::weak_ptr<Queue> target,
                           std::shared_ptr<TimerState> state, Task task) {
    std::lock_guard lock(mutex_);
    heap_.push(deadline, std::move(target), std::move(state), std::move(task));
    ++count_;
}

void VirtualTime::advance(Seconds delta) { advanceTo(mediaTime() + delta); }

void VirtualTime::advanceTo(Seconds target) {
    for (;;) {
        std::optional<TimerHeap::Entry> entry;
        {
            std::lock_guard lock(mutex_);
            // One entry per pass, so timers scheduled by drained tasks still join this advance.
            entry = heap_.popDue(target);
            if (!entry) {
                if (target > now_) now_ = target;
                return;
            }
            --count_;
            if (entry->deadline > now_) now_ = entry->deadline;
        }
        // Runs without the lock, because the tasks may call mediaTime() or schedule(), which take
        // it.
        if (auto q = TimerHeap::post(*entry)) q->drain();
    }
}

std::size_t VirtualTime::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace quorvel
