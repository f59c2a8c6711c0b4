/*
 * Keeps one shared main queue for its callers, with a factory that supplies a serial queue when
 * none has been installed.
 */
#include "platform/dispatch/MainQueue.h"

#include "base/SharedInstance.h"
#include "platform/dispatch/SerialQueue.h"

namespace quorvel::MainQueue {
namespace {
SharedInstance<Queue> gQueue;
}

std::shared_ptr<Queue> get() {
    return gQueue.get([]() -> std::shared_ptr<Queue> { return SerialQueue::make("quorvel.main"); });
}

void use(std::shared_ptr<Queue> queue) { gQueue.use(std::move(queue)); }

}  // namespace quorvel::MainQueue
