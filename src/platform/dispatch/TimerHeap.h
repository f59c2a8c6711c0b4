#pragma once
// Pending delayed tasks in deadline order (ties in scheduling order); shared by
// the system and the virtual time source. Not synchronised: owners lock.

#include <optional>
#include <queue>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace quorvel {

class TimerHeap {
public:
    struct Entry {
        Seconds deadline;
        std::uint64_t seq;
        std::weak_ptr<Queue> target;
        std::shared_ptr<TimerState> state;
        Task task;
    };

    void push(Seconds deadline, std::weak_ptr<Queue> target, std::shared_ptr<TimerState> state,
              Task task) {
        heap_.push(Entry{deadline, next_++, std::move(target), std::move(state), std::move(task)});
    }
    std::optional<Seconds> earliest() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.top().deadline;
    }
    // Removes and returns the earliest entry if it is due at `now`.
    std::optional<Entry> popDue(Seconds now) {
        if (heap_.empty() || heap_.top().deadline > now) return std::nullopt;
        Entry e = heap_.top();
        heap_.pop();
        return e;
    }

    // Hands the entry's task to its queue; returns the queue when it was posted.
    static std::shared_ptr<Queue> post(Entry& e) {
        if (e.state->cancelled) return nullptr;
        auto q = e.target.lock();
        if (!q) return nullptr;
        q->async([state = std::move(e.state), task = std::move(e.task)] {
            if (!state->cancelled) task();
        });
        return q;
    }

private:
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
    std::uint64_t next_ = 0;
};

}  // namespace quorvel
