#include "platform/dispatch/SerialQueue.h"

#include <asio/post.hpp>
#include <future>

namespace quorvel {

namespace {
// Enough threads that a queue blocked in a system call does not stall the
// others; the media path has its own queues on top of this.
constexpr unsigned poolThreads = 4;
}  // namespace

asio::thread_pool& SerialQueue::pool() {
    // Never destroyed: queues may still post while static objects go away at exit.
    static auto* p = new asio::thread_pool(poolThreads);
    return *p;
}

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), strand_(asio::make_strand(pool().get_executor())) {}

void SerialQueue::async(Task task) { asio::post(strand_, std::move(task)); }

bool SerialQueue::isCurrent() const { return strand_.running_in_this_thread(); }

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    asio::post(strand_, [&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void SerialQueue::drain() {
    sync([] {});
}

}  // namespace quorvel
