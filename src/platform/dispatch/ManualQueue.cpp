/*
 * Collects tasks from any thread under a mutex and runs them, oldest first, only when runOne or
 * runUntilIdle is called. The thread that constructs the queue counts as its current one.
 */
#include "platform/dispatch/ManualQueue.h"

namespace quorvel {

std::shared_ptr<ManualQueue> ManualQueue::make(std::string label) {
    return std::shared_ptr<ManualQueue>(new ManualQueue(std::move(label)));
}

ManualQueue::ManualQueue(std::string label)
    : label_(std::move(label)), owner_(std::this_thread::get_id()) {}

void ManualQueue::async(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

bool ManualQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

bool ManualQueue::runOne() {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    // Runs with the mutex released, so the task itself may call async. runUntilIdle counts such
    // additions too: one task that posts another gives 2.
    task();
    return true;
}

std::size_t ManualQueue::runUntilIdle() {
    std::size_t n = 0;
    while (runOne()) ++n;
    return n;
}

std::size_t ManualQueue::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace quorvel
