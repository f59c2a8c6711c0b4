#pragma once
// A named serial queue: an asio strand on a small pool shared by all queues.

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "platform/dispatch/Queue.h"

namespace quorvel {

class SerialQueue final : public Queue {
public:
    static std::shared_ptr<SerialQueue> make(std::string label);

    void async(Task task) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }
    void drain() override;

    // Runs `task` on the queue and waits for it; on the queue itself it runs inline.
    void sync(const Task& task);

    // The pool behind every serial queue, also used by the network adapter.
    static asio::thread_pool& pool();
    // The strand the tasks run on, for handing a task over as a continuation
    // (asio::defer) from work running on the pool.
    const asio::strand<asio::thread_pool::executor_type>& strand() const { return strand_; }

private:
    explicit SerialQueue(std::string label);
    std::string label_;
    asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace quorvel
