#include "platform/dispatch/DirectQueue.h"

#include <asio/defer.hpp>

#include "platform/dispatch/SerialQueue.h"

namespace quorvel {

namespace {

// The queue whose task the calling thread runs, if any.
thread_local const DirectQueue* current = nullptr;

// Marks the calling thread as running `queue` for as long as it lives.
class Running {
public:
    explicit Running(const DirectQueue* queue) : previous_(current) { current = queue; }
    ~Running() { current = previous_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    const DirectQueue* previous_;
};

// Tasks one pool thread runs before it gives the others a turn.
constexpr int batch = 32;

}  // namespace

std::shared_ptr<DirectQueue> DirectQueue::make(std::string label) {
    return std::shared_ptr<DirectQueue>(new DirectQueue(std::move(label)));
}

DirectQueue::DirectQueue(std::string label) : label_(std::move(label)) {}

bool DirectQueue::isCurrent() const { return current == this; }

void DirectQueue::async(Task task) {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    if (!busy_) {
        busy_ = true;
        schedule();
    }
}

void DirectQueue::schedule() {
    // Deferred: handed over from a pool thread (a socket's send completing,
    // say), the tasks run on that thread once its own work is done instead of
    // waking another thread for them.
    asio::defer(SerialQueue::pool().get_executor(),
                [self = std::static_pointer_cast<DirectQueue>(shared_from_this())] { self->runTasks(); });
}

void DirectQueue::runTasks() {
    Running running(this);
    for (int i = 0; i < batch; ++i) {
        Task task;
        {
            std::lock_guard guard(lock_);
            if (tasks_.empty()) {
                busy_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
    std::lock_guard guard(lock_);
    if (tasks_.empty()) {
        busy_ = false;
    } else {
        schedule();
    }
}

bool DirectQueue::runIfIdle(const Task& task) {
    if (isCurrent()) {
        task();
        return true;
    }
    std::unique_lock guard(lock_);
    if (busy_) return false;
    // Idle: this thread is the queue for the length of the task.
    busy_ = true;
    guard.unlock();
    {
        Running running(this);
        task();
    }
    guard.lock();
    if (tasks_.empty()) {
        busy_ = false;
    } else {
        schedule();
    }
    return true;
}

void DirectQueue::sync(Task task) {
    if (runIfIdle(task)) return;
    std::unique_lock guard(lock_);
    if (!busy_) {
        // Became idle meanwhile.
        guard.unlock();
        sync(std::move(task));
        return;
    }
    bool ran = false;
    tasks_.push_back([this, &task, &ran] {
        task();
        std::lock_guard inner(lock_);
        ran = true;
        done_.notify_all();
    });
    done_.wait(guard, [&] { return ran; });
}

void DirectQueue::drain() {
    sync([] {});
}

}  // namespace quorvel
