#pragma once
// A count that one thread raises and another waits on: how a benchmark
// thread waits for what the queues under test have done.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorvel::bench {

class Counter {
public:
    void add(std::int64_t n = 1) {
        std::lock_guard lock(mutex_);
        value_ += n;
        changed_.notify_all();
    }
    void waitFor(std::int64_t target) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_ >= target; });
    }
    // Until `current()` is below `limit`; checked again on every add().
    void waitBelow(const std::function<std::int64_t()>& current, std::int64_t limit) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return current() < limit; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t value_ = 0;
};

}  // namespace quorvel::bench
