#pragma once
// A serial queue that a thread producing work for it may run on directly.
// Tasks handed over with async run one at a time on the shared pool, like a
// SerialQueue's; sync runs its task on the calling thread at once when the
// queue is idle, and otherwise waits until what was handed over before it has
// run and its own turn is done. A thread that owns a connection's read side
// thereby delivers each frame without waking a second thread, while the
// frame still runs on the connection's queue, in order, and never beside
// another of its tasks. Waiting in sync also paces that thread: it reads no
// further ahead than the queue keeps up.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/dispatch/Queue.h"

namespace quorvel {

class DirectQueue final : public Queue {
public:
    static std::shared_ptr<DirectQueue> make(std::string label);

    void async(Task task) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }
    void drain() override;

    // Runs `task` on the queue and returns once it has run. On the queue
    // itself it runs inline.
    void sync(Task task);
    // Runs `task` at once on the calling thread, on the queue, when the queue
    // is idle (or the caller is on it); false, and nothing run, otherwise.
    bool runIfIdle(const Task& task);

private:
    explicit DirectQueue(std::string label);
    // With lock_ held and busy_ just set: a pool thread takes over the tasks.
    void schedule();
    void runTasks();

    const std::string label_;
    std::mutex lock_;
    std::condition_variable done_;
    std::deque<Task> tasks_;
    // Some thread runs this queue's tasks, or a pool thread is asked to.
    bool busy_ = false;
};

}  // namespace quorvel
