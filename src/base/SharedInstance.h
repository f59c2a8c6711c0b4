#pragma once
// The process-wide instance of a component (the defaults store, the
// translations, the settings, the trust store): made on first use, exactly
// once even when several threads ask at the same moment, and replaceable by
// tests.

#include <atomic>
#include <memory>
#include <mutex>

namespace quorvel {

template <class T>
class SharedInstance {
public:
    template <class Make>
    std::shared_ptr<T> get(Make&& make) {
        if (auto p = instance_.load()) return p;
        // Made under the lock: two instances made at once could each write
        // their own state to disk (a new identity key, say).
        std::lock_guard lock(mutex_);
        if (auto p = instance_.load()) return p;
        std::shared_ptr<T> fresh = make();
        instance_.store(fresh);
        return fresh;
    }

    // nullptr makes the next get() create a fresh one.
    void use(std::shared_ptr<T> instance) {
        std::lock_guard lock(mutex_);
        instance_.store(std::move(instance));
    }

private:
    std::mutex mutex_;
    // Never destroyed: pool threads may still ask for the instance while
    // static objects go away at exit.
    std::atomic<std::shared_ptr<T>>& instance_ = *new std::atomic<std::shared_ptr<T>>();
};

}  // namespace quorvel
