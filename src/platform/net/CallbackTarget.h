#pragma once
// Where a socket's callbacks go: the queue its owner gave to start(), held
// weakly, so that a dropped queue drops them; and nothing at all once the
// owner itself has gone (silence()), even what was already posted.

#include <atomic>
#include <memory>

#include "platform/dispatch/Queue.h"

namespace quorvel {

class CallbackTarget {
public:
    void use(std::weak_ptr<Queue> queue) { queue_ = std::move(queue); }
    // From any thread.
    void silence() { *silenced_ = true; }

    void post(Task task) const {
        auto queue = queue_.lock();
        if (!queue) return;
        queue->async([silenced = silenced_, task = std::move(task)] {
            if (!*silenced) task();
        });
    }

private:
    std::weak_ptr<Queue> queue_;
    std::shared_ptr<std::atomic<bool>> silenced_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvel
