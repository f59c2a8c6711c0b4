#pragma once
// Where a socket's callbacks go: the queue its owner gave to start(), held
// weakly, so that a dropped queue drops them; and nothing at all once the
// owner itself has gone (silence()), even what was already posted.

#include <asio/defer.hpp>
#include <atomic>
#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"

namespace quorvel {

class CallbackTarget {
public:
    void use(std::weak_ptr<Queue> queue) { queue_ = std::move(queue); }
    // From any thread.
    void silence() { *silenced_ = true; }

    void post(Task task) const {
        auto queue = queue_.lock();
        if (!queue) return;
        Task guarded = [silenced = silenced_, task = std::move(task)] {
            if (!*silenced) task();
        };
        // A serial queue gets it as a continuation: a thread of the pool that
        // hands it over runs it once its own task is done, instead of waking
        // another thread for it. Either way it never runs inside this call.
        if (auto* serial = dynamic_cast<SerialQueue*>(queue.get())) {
            asio::defer(serial->strand(), std::move(guarded));
        } else {
            queue->async(std::move(guarded));
        }
    }

private:
    std::weak_ptr<Queue> queue_;
    std::shared_ptr<std::atomic<bool>> silenced_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvel
