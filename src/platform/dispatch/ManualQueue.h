#pragma once
// A queue that runs only when its owner drives it: the main queue of tests.

#include <deque>
#include <mutex>
#include <thread>

#include "platform/dispatch/Queue.h"

namespace quorvel {

class ManualQueue final : public Queue {
public:
    static std::shared_ptr<ManualQueue> make(std::string label = "main");

    void async(Task task) override;
    // Current on the thread that created it (the test's "main thread").
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }
    // Runs tasks on the calling thread until none is left, also those that the
    // tasks post themselves.
    void drain() override { runUntilIdle(); }

    bool runOne();
    std::size_t runUntilIdle();
    std::size_t pending() const;

private:
    explicit ManualQueue(std::string label);
    std::string label_;
    std::thread::id owner_;
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;  // guarded by mutex_
};

}  // namespace quorvel
