/*
 * Keeps the installed time source in an atomic pointer, so use() can swap it while other threads
 * call source().
 */
#include "platform/dispatch/Time.h"

#include "platform/dispatch/SystemTime.h"

namespace quorvel::Time {
namespace {
std::atomic<std::shared_ptr<TimeSource>> gSource;
}

std::shared_ptr<TimeSource> source() {
    if (auto s = gSource.load()) return s;
    return SystemTime::shared();
}

void use(std::shared_ptr<TimeSource> source) { gSource.store(std::move(source)); }

}  // namespace quorvel::Time
