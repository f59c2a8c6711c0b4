#pragma once
// Callbacks hold their owner weakly: `weakly(self, fn)` gives a callable that
// locks the owner and calls fn(owner, args...), and does nothing once the
// owner is gone.

#include <memory>
#include <utility>

namespace quorvel {

template <class Owner, class Fn>
auto weakly(const std::shared_ptr<Owner>& owner, Fn fn) {
    return [weak = std::weak_ptr<Owner>(owner), fn = std::move(fn)](auto&&... args) {
        if (auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
    };
}

}  // namespace quorvel
