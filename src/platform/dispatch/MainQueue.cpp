#include "platform/dispatch/MainQueue.h"

#include "platform/dispatch/SerialQueue.h"

namespace quorvel::MainQueue {
namespace {
std::atomic<std::shared_ptr<Queue>> gQueue;
}

std::shared_ptr<Queue> get() {
    if (auto q = gQueue.load()) return q;
    std::shared_ptr<Queue> fresh = SerialQueue::make("quorvel.main");
    std::shared_ptr<Queue> expected;
    if (gQueue.compare_exchange_strong(expected, fresh)) return fresh;
    return expected;
}

void use(std::shared_ptr<Queue> queue) { gQueue.store(std::move(queue)); }

}  // namespace quorvel::MainQueue
