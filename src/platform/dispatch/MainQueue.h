#pragma once
// The main queue: the application installs one backed by Qt's event loop,
// tests install a ManualQueue. Until one is installed it is a serial queue.

#include "platform/dispatch/Queue.h"

namespace quorvel::MainQueue {
std::shared_ptr<Queue> get();
void use(std::shared_ptr<Queue> queue);
}  // namespace quorvel::MainQueue
